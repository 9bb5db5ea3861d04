#!/usr/bin/env python3
"""quilltap.exe --headless under Wine, as a user starts it, in the network namespace this runs in
(only its loopback): status, pairing, a prompt answered by a fake agent (a .cmd script found on
the Windows search path) with the reply stored, the stored conversation read back after a
restart, and a second start that exits 0 while the first one runs. Then the desktop start
(without --headless): a second start and the tray's "显示主窗口" make it open the page in the
browser (a fake one that records the address, as Wine's WineBrowser "Browsers" value names it),
whose address holds a new token in its fragment only; the page server answers /invoke with that
token alone, never from a query string, and has no tray route.

Usage: smoke.py <quilltap.exe>  (WINEPREFIX names the prefix; a wineserver may already run)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

WINE = "/usr/lib/wine/wine64"
BRIDGE_TOKEN = "windows-smoke-bridge-token-0123456789abcdef"
LAN = "http://127.0.0.1:8787"


class App:
    """One start of the program, its standard error collected as it comes."""

    def __init__(self, exe, environment, headless=True):
        arguments = [WINE, exe] + (["--headless"] if headless else [])
        self.process = subprocess.Popen(arguments, env=environment,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.log = ""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stderr:
            with self.lock:
                self.log += raw.decode("utf-8", "replace")

    def text(self):
        with self.lock:
            return self.log

    def wait_for(self, pattern, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = re.search(pattern, self.text())
            if found:
                return found
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        fail(f"no '{pattern}' in the log:\n{self.text()}")

    def stop(self):
        self.process.kill()
        self.process.wait(30)


def fail(message):
    print(f"windows smoke: FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def request(method, url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    sent = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        sent.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(sent, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def lan(method, path, token, body=None):
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    if method != "GET":
        headers["x-quilltap-timestamp"] = str(int(time.time()))
        headers["x-quilltap-nonce"] = str(uuid.uuid4())
    return request(method, LAN + path, body, headers)


def until(what, check, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail(f"timed out waiting for {what}")


def main():
    exe = sys.argv[1]
    prefix = os.environ["WINEPREFIX"]
    profile = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"))
    data = os.path.join(profile, ".quilltap")
    shutil.rmtree(data, ignore_errors=True)

    work = tempfile.mkdtemp(prefix="quilltap-windows-smoke-")
    agents = os.path.join(work, "agents")
    os.makedirs(agents)
    # The fake OpenCode: its version, and for a run ("run -- <prompt>") one reply line.
    with open(os.path.join(agents, "opencode.cmd"), "w", newline="\r\n") as script:
        script.write("@echo off\n"
                     "if \"%~1\"==\"--version\" (echo 1.4.0& exit /b 0)\n"
                     "echo fake agent says: %~3\n")

    environment = dict(os.environ)
    environment.update({
        "WINEDEBUG": "-all",
        # Wine's own search path, with the fake agent's folder (Z: is the Linux root) in front.
        "WINEPATH": "Z:" + agents.replace("/", "\\"),
        "QUILLTAP_LOG": "info",
        "QUILLTAP_TEST_BRIDGE_TOKEN": BRIDGE_TOKEN,
        "QUILLTAP_TEST_BRIDGE_PORT": "0",
    })

    first = App(exe, environment)
    first.wait_for(r"HTTP server bound to 0\.0\.0\.0:8787")
    bridge_port = first.wait_for(r"test bridge listening on 127\.0\.0\.1:([0-9]+)").group(1)
    status, body = lan("GET", "/api/status", None)
    if status != 200:
        fail(f"GET /api/status answered {status}: {body}")
    print("windows smoke: status 200", file=sys.stderr)

    status, body = request("POST", f"http://127.0.0.1:{bridge_port}/invoke/reveal_pairing_code",
                           {}, {"Authorization": f"Bearer {BRIDGE_TOKEN}"})
    if status != 200:
        fail(f"reveal_pairing_code answered {status}: {body}")
    code = json.loads(body)["ok"]["code"]
    status, body = lan("POST", "/api/pair", None, {"code": code})
    if status != 200:
        fail(f"POST /api/pair answered {status}: {body}")
    token = json.loads(body)["token"]
    print("windows smoke: paired", file=sys.stderr)

    def opencode_found():
        status, body = lan("GET", "/api/agents", token)
        if status != 200:
            return False
        return any(a.get("id") == "opencode" and a.get("installed")
                   for a in json.loads(body).get("agents", []))
    until("the fake opencode to be found", opencode_found)

    status, body = lan("POST", "/api/message", token, {"text": "hello windows", "agentId": "opencode"})
    if status != 200:
        fail(f"POST /api/message answered {status}: {body}")
    posted = json.loads(body)
    command_id = posted["commandId"]

    def ended():
        status, body = lan("GET", f"/api/message/{command_id}", token)
        reply = json.loads(body) if status == 200 else {}
        return reply if reply.get("status") in ("completed", "failed") else None
    result = until("the prompt's run to end", ended, 120)
    if result.get("status") != "completed" or "fake agent says: hello windows" not in json.dumps(result):
        fail(f"the run ended as {result}\n{first.text()}")
    print("windows smoke: prompt answered by the fake agent", file=sys.stderr)

    second = subprocess.run([WINE, exe, "--headless"], env=environment, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    if second.returncode != 0:
        fail(f"a second start exited {second.returncode}: {second.stderr.decode()}")
    status, _ = lan("GET", "/api/status", None)
    if status != 200:
        fail("the first instance stopped serving after a second start")
    print("windows smoke: a second start exited 0", file=sys.stderr)

    first.stop()
    again = App(exe, environment)
    again.wait_for(r"HTTP server bound to 0\.0\.0\.0:8787")
    status, body = lan("GET", "/api/conversations", token)
    conversations = json.loads(body).get("conversations", []) if status == 200 else []
    found = False
    for conversation in conversations:
        cid = conversation.get("id")
        status, text = lan("GET", f"/api/conversations/{cid}", token)
        if status == 200 and "fake agent says: hello windows" in text:
            found = True
    if not found:
        fail(f"after a restart no stored conversation holds the reply: {body}\n{again.text()}")
    print("windows smoke: the stored reply read back after a restart", file=sys.stderr)
    again.stop()

    desktop_start(exe, environment, work)
    shutil.rmtree(work, ignore_errors=True)
    print("windows smoke: passed", file=sys.stderr)


def desktop_start(exe, environment, work):
    browsed = os.path.join(work, "browsed.txt")
    browser = os.path.join(work, "fake-browser")
    with open(browser, "w") as script:
        script.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{browsed}'\n")
    os.chmod(browser, 0o755)
    subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers",
                    "/d", browser, "/f"], env=environment, capture_output=True, check=True,
                   timeout=60)

    def addresses():
        try:
            with open(browsed) as recorded:
                return recorded.read().split()
        except FileNotFoundError:
            return []

    desktop = App(exe, environment, headless=False)
    page_port = desktop.wait_for(r"page server listening on 127\.0\.0\.1:([0-9]+)").group(1)
    bridge_port = desktop.wait_for(r"test bridge listening on 127\.0\.0\.1:([0-9]+)").group(1)
    desktop.wait_for(r"setup completed")
    if addresses():
        fail(f"the browser was opened before anyone asked: {addresses()}")

    second = subprocess.run([WINE, exe], env=environment, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=60)
    if second.returncode != 0:
        fail(f"a second desktop start exited {second.returncode}: {second.stderr.decode()}")
    opened = until("the first instance to open the browser", addresses)
    found = re.fullmatch(r"http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})&window=none",
                         opened[0])
    if not found or found.group(1) != page_port:
        fail(f"the browser was given {opened[0]!r}, not the page with its token in the fragment")
    token = found.group(2)
    print("windows smoke: a second start opened the page in the browser", file=sys.stderr)

    page = f"http://127.0.0.1:{page_port}"
    bearer = {"Authorization": f"Bearer {token}"}
    checks = [
        ("the page", "GET", "/", None, {}, 200),
        ("a command with the token", "POST", "/invoke/get_status", {}, bearer, 200),
        ("a command without it", "POST", "/invoke/get_status", {}, {}, 401),
        ("the token in a query string", "POST", f"/invoke/get_status?token={token}", {}, {}, 401),
        ("events with the token in a query string", "GET", f"/events?token={token}", None, {}, 401),
        ("a tray route", "POST", "/tray/show", {}, bearer, 404),
    ]
    for what, method, path, body, headers, expected in checks:
        status, text = request(method, page + path, body, headers)
        if status != expected:
            fail(f"{what}: {method} {path} answered {status}, not {expected}: {text}")
    status, text = request("POST", page + "/invoke/plugin:window|minimize", {}, bearer)
    if status != 200 or "no window" not in json.loads(text).get("err", ""):
        fail(f"a window command in the browser answered {status}: {text}")
    print("windows smoke: the page server checks its token and has no tray route", file=sys.stderr)

    status, text = request("POST", f"http://127.0.0.1:{bridge_port}/tray/show", {},
                           {"Authorization": f"Bearer {BRIDGE_TOKEN}"})
    if status != 200:
        fail(f"the tray's show answered {status}: {text}")
    shown = until("the tray's show to open the browser",
                  lambda: addresses() if len(addresses()) >= 2 else None)
    if shown[1] != opened[0]:
        fail(f"the tray's show opened {shown[1]!r}, not the page")
    if token in desktop.text():
        fail("the page's token reached the log")
    print("windows smoke: the tray's 显示主窗口 opened the page in the browser", file=sys.stderr)
    desktop.stop()


if __name__ == "__main__":
    main()
