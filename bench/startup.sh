#!/usr/bin/env bash
# Start-up of the headless binary with 1,000 stored conversations (each with 4 messages) beside
# a start with an empty data folder, interleaved in the same run: the figure of the "setup
# completed in" line, the time from exec until the LAN API answers GET /api/status (any HTTP
# answer counts) and the idle RSS a second later (goal <= 25 MB). Goal: with 1,000
# conversations at most 1.5x the empty start's setup and time to the first answer (medians).
# Runs in a private network namespace when it can (root), so 8787 is free.
# Usage: bench/startup.sh [bin folder]. Not a pass/fail test.
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
runs=${QUILLTAP_BENCH_RUNS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/home/.quilltap/conversations" "$work/run" "$work/empty/.quilltap"
chmod 700 "$work/home/.quilltap" "$work/run" "$work/empty/.quilltap"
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
# one.sh HOME-folder
set -euo pipefail
ip link set lo up 2>/dev/null || true
start=\$(date +%s%N)
HOME="\$1" XDG_RUNTIME_DIR="$work/run" QUILLTAP_LOG=info DISPLAY= WAYLAND_DISPLAY= \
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
echo "\$setup \$(( (answered - start) / 1000000 )) \$((rss / 1024))"
ONE
chmod +x "$work/one.sh"
# Each data folder's own figures must not depend on what the other one left in the page cache.
for _ in $(seq "$runs"); do
  for kind in full empty; do
    home="$work/home"
    [[ $kind == empty ]] && home="$work/empty"
    read -r setup answered rss < <("${wrap[@]}" "$work/one.sh" "$home")
    echo "$kind: setup $setup, LAN API answering after $answered ms, idle RSS $rss MB"
    echo "$setup" >> "$work/$kind.setup"
    echo "$answered" >> "$work/$kind.answered"
    rm -rf "${work:?}/empty/.quilltap"/*
  done
done
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
to_ms() { awk '{v = $1; if (v ~ /µs$/) printf "%.3f\n", v / 1000; else if (v ~ /ms$/) printf "%.3f\n", v + 0;
                else if (v ~ /s$/) printf "%.3f\n", v * 1000; else printf "%.3f\n", v}'; }
row() {  # what full empty
  awk -v w="$1" -v a="$2" -v b="$3" 'BEGIN {r = a / b;
    printf "ROW start-up with 1,000 conversations, %s: %.1f ms | peer the empty data folder %.1f ms | ratio %.2f | goal <= 1.50: %s\n",
      w, a, b, r, (r <= 1.5) ? "met" : "NOT met"}'
}
row setup "$(to_ms < "$work/full.setup" | median)" "$(to_ms < "$work/empty.setup" | median)"
row "first answer" "$(median < "$work/full.answered")" "$(median < "$work/empty.answered")"
