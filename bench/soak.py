"""The long-day soak's clients (bench/soak.sh runs it beside the program): two LAN clients that
post prompts into conversations of their own, poll each command to its end, check the reply and
delete the conversation when done; the desktop through the test bridge doing the same with
send_command; every minute a line with the program's RSS and the command table's kept bytes
(from its debug log line). Prints a summary and exits 1 when a goal is missed.

Usage: soak.py <app pid> <log file> <lan token> <bridge port> <bridge token> <minutes>
"""

import json
import os
import re
import sys
import threading
import time
import urllib.error
import urllib.request
import uuid

pid, log_path, lan_token, bridge_port, bridge_token = sys.argv[1:6]
minutes = float(sys.argv[6])
LAN = "http://127.0.0.1:8787"
BRIDGE = f"http://127.0.0.1:{bridge_port}"
# A command that has not ended this long after it was sent counts as stuck.
STUCK_SECONDS = 120
REPLY_SIZES = [1_000, 64_000, 512_000, 1_048_576]

lock = threading.Lock()
counts = {"prompts": 0, "replies_checked": 0, "requests": 0, "errors": 0, "stuck": 0,
          "deleted": 0, "desktop_prompts": 0}
errors = []
stop_at = time.monotonic() + minutes * 60


def count(key, n=1):
    with lock:
        counts[key] += n


def error(what):
    with lock:
        counts["errors"] += 1
        if len(errors) < 20:
            errors.append(what[:300])


def lan(method, path, body=None):
    headers = {"Authorization": f"Bearer {lan_token}"}
    data = None
    if method != "GET":
        headers["X-QuillTap-Timestamp"] = str(int(time.time()))
        headers["X-QuillTap-Nonce"] = uuid.uuid4().hex
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(LAN + path, data=data, method=method, headers=headers)
    count("requests")
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def invoke(command, args):
    request = urllib.request.Request(
        f"{BRIDGE}/invoke/{command}", data=json.dumps(args).encode(), method="POST",
        headers={"Authorization": f"Bearer {bridge_token}"})
    count("requests")
    with urllib.request.urlopen(request, timeout=60) as reply:
        return json.loads(reply.read())


def expected_reply(prompt):
    size = int(prompt.split()[1])
    return "x" * size


def wait_command(command, prompt):
    sent = time.monotonic()
    while True:
        status, reply = lan("GET", f"/api/message/{command}")
        if status != 200:
            error(f"GET /api/message/{command}: {status} {reply}")
            return
        if reply["status"] == "completed":
            if reply.get("response") != expected_reply(prompt):
                error(f"{command}: wrong response of {len(reply.get('response') or '')} bytes")
            count("replies_checked")
            return
        if reply["status"] == "failed":
            error(f"{command} failed: {reply.get('error')}")
            return
        if time.monotonic() - sent > STUCK_SECONDS:
            count("stuck")
            error(f"{command} stuck in {reply['status']}")
            return
        time.sleep(0.1)


def lan_client(n):
    i = 0
    while time.monotonic() < stop_at:
        prompts = [f"size {REPLY_SIZES[(i + k) % len(REPLY_SIZES)]} client {n} round {i}.{k}"
                   for k in range(3)]
        i += 1
        status, created = lan("POST", "/api/conversations", {"firstMessage": prompts[0]})
        if status != 200 or created.get("submitStatus") != 200:
            error(f"create: {status} {created}")
            continue
        conversation = created["conversation"]["id"]
        count("prompts")
        wait_command(created["commandId"], prompts[0])
        commands = [created["commandId"]]
        for prompt in prompts[1:]:
            status, sent = lan("POST", "/api/message",
                               {"text": prompt, "conversationId": conversation})
            if status != 200:
                error(f"post: {status} {sent}")
                continue
            count("prompts")
            commands.append(sent["commandId"])
            wait_command(sent["commandId"], prompt)
        status, reply = lan("PATCH", f"/api/conversations/{conversation}", {"archived": True})
        if status != 200:
            error(f"archive: {status} {reply}")
        status, reply = lan("DELETE", f"/api/conversations/{conversation}")
        if status != 200:
            error(f"delete: {status} {reply}")
            continue
        count("deleted")
        for command in commands:
            status, reply = lan("GET", f"/api/message/{command}")
            if status != 404 or reply != {"error": "unknown commandId", "success": False}:
                error(f"{command} after its conversation went: {status} {reply}")


def desktop():
    i = 0
    while time.monotonic() < stop_at:
        prompt = f"size {REPLY_SIZES[i % len(REPLY_SIZES)]} desktop round {i}"
        i += 1
        sent = invoke("send_command", {"text": prompt})
        if "ok" not in sent:
            error(f"send_command: {sent}")
            time.sleep(1)
            continue
        conversation = sent["ok"]
        count("desktop_prompts")
        started = time.monotonic()
        while True:
            read = invoke("get_conversation", {"conversationId": conversation})
            messages = (read.get("ok") or {}).get("messages", [])
            if len(messages) >= 2:
                if messages[-1]["text"] != expected_reply(prompt):
                    error(f"desktop {conversation}: {messages[-1]['role']} "
                          f"{messages[-1]['text'][:100]}")
                break
            if time.monotonic() - started > STUCK_SECONDS:
                count("stuck")
                error(f"desktop {conversation} stuck")
                break
            time.sleep(0.2)
        invoke("clear_terminal", {"agentId": "opencode"})
        archived = invoke("set_conversation_archived", {"conversationId": conversation,
                                                        "archived": True})
        removed = invoke("delete_conversation", {"conversationId": conversation})
        if "ok" not in archived or "ok" not in removed:
            error(f"desktop delete: {archived} {removed}")
        invoke("list_conversations", {})


def rss_kb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def kept_bytes():
    found = None
    pattern = re.compile(rb"command table: (\d+) commands, (\d+) bytes of text kept")
    with open(log_path, "rb") as f:
        for line in f:
            m = pattern.search(line)
            if m:
                found = (int(m.group(1)), int(m.group(2)))
    return found or (0, 0)


def sample(minute):
    commands, kept = kept_bytes()
    rss = rss_kb()
    with lock:
        snapshot = dict(counts)
    print(f"minute {minute:5.1f}: RSS {rss / 1024:7.1f} MB | command table {commands} commands, "
          f"{kept} bytes kept | prompts {snapshot['prompts']} LAN + "
          f"{snapshot['desktop_prompts']} desktop, requests {snapshot['requests']}, "
          f"errors {snapshot['errors']}, stuck {snapshot['stuck']}", flush=True)
    return rss, kept


start_rss, _ = sample(0)
workers = [threading.Thread(target=lan_client, args=(n,), daemon=True) for n in (1, 2)]
workers.append(threading.Thread(target=desktop, daemon=True))
for w in workers:
    w.start()
minute = 0
while time.monotonic() < stop_at:
    time.sleep(max(0.0, min(60.0, stop_at - time.monotonic())))
    minute += 1
    sample(minute)
for w in workers:
    w.join(STUCK_SECONDS + 60)
end_rss, end_kept = sample(minutes)

print(f"RSS start {start_rss / 1024:.1f} MB, end {end_rss / 1024:.1f} MB "
      f"(goal: within 50 MB): {'met' if end_rss - start_rss <= 50 * 1024 else 'NOT met'}")
print(f"command table kept bytes at the end {end_kept} (goal: under 1 MB): "
      f"{'met' if end_kept < 1_000_000 else 'NOT met'}")
print(f"error replies {counts['errors']}, stuck commands {counts['stuck']} (goal: 0): "
      f"{'met' if counts['errors'] == 0 and counts['stuck'] == 0 else 'NOT met'}")
for e in errors:
    print("  " + e)
ok = (end_rss - start_rss <= 50 * 1024 and end_kept < 1_000_000 and counts["errors"] == 0
      and counts["stuck"] == 0 and counts["replies_checked"] > 0)
sys.exit(0 if ok else 1)
