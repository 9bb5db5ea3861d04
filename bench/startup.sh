#!/usr/bin/env bash
# Start-up of the headless binary with 1,000 stored conversations (each with 4 messages): the
# figure of the "setup completed in" line (goal <= 50 ms), the time from exec until the LAN API
# answers GET /api/status (goal <= 200 ms; any HTTP answer counts) and the idle RSS a second
# later (goal <= 25 MB). Runs in a private network namespace when it can (root), so 8787 is
# free. Usage: bench/startup.sh [bin folder]. Not a pass/fail test.
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
runs=${QUILLTAP_BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/home/.quilltap/conversations" "$work/run"
chmod 700 "$work/home/.quilltap" "$work/run"
/usr/bin/python3 - "$work/home/.quilltap/conversations" <<'PY'
import json, sys
folder = sys.argv[1]
for n in range(1000):
    cid = "conv_%08x" % n
    messages = [{"id": "msg_%08x" % (n * 4 + k), "role": "user" if k % 2 == 0 else "assistant",
                 "text": "message %d of conversation %d " % (k, n) + "x" * 200, "source": None,
                 "commandId": None, "createdAtMs": 1767605400000 + n * 10 + k} for k in range(4)]
    record = {"id": cid, "agentId": "opencode", "title": "conversation %d" % n,
              "titleSource": "auto", "createdAtMs": 1767605400000 + n * 10,
              "updatedAtMs": 1767605400000 + n * 10 + 3, "archived": False, "isPinned": False,
              "modelOverride": None, "modelProviderOverride": None, "workdirOverride": None,
              "approvalMode": None, "latestCommandId": None, "messages": messages}
    with open("%s/%s.json" % (folder, cid), "w") as f:
        json.dump(record, f, indent=2, ensure_ascii=False)
PY

wrap=()
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then wrap=(unshare --net); fi

cat > "$work/one.sh" <<ONE
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up 2>/dev/null || true
start=\$(date +%s%N)
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" QUILLTAP_LOG=info DISPLAY= WAYLAND_DISPLAY= \
  "$bin/quilltap" --headless 2> "$work/log" &
pid=\$!
for _ in \$(seq 2000); do
  if curl -s -o /dev/null -m 1 http://127.0.0.1:8787/api/status; then break; fi
  sleep 0.002
done
answered=\$(date +%s%N)
sleep 1
rss=\$(awk '/VmRSS/ {print \$2}' /proc/\$pid/status)
kill \$pid
wait \$pid 2>/dev/null || true
setup=\$(sed -n 's/.*setup completed in \([^ ]*\) .*/\1/p' "$work/log")
echo "setup \$setup, LAN API answering after \$(( (answered - start) / 1000000 )) ms, idle RSS \$((rss / 1024)) MB"
ONE
chmod +x "$work/one.sh"
for _ in $(seq "$runs"); do "${wrap[@]}" "$work/one.sh"; done
