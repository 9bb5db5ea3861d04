#!/usr/bin/env bash
# Desktop commands and LAN routes while long set-up work runs: the time to answer send_command
# (through the test bridge) and GET /api/agents/pi/models (LAN API) while 4 slow set-up jobs run
# (one npm install of an agent CLI and three environment checks, all waiting on a slow npm:
# npm installs run one at a time), beside the same calls on the idle program in the same run.
# Goal: within 1.2x of idle (medians). Runs in a private network namespace when it can (root),
# so 8787 is free. Usage: bench/long_work.sh [bin folder]. Not a pass/fail test.
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
runs=${QUILLTAP_BENCH_RUNS:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

mkdir -p "$work/home/.quilltap" "$work/run" "$work/bin"
chmod 700 "$work/home/.quilltap" "$work/run"
fake() {  # name body
  printf '#!/bin/sh\n%s' "$2" > "$work/bin/$1"
  chmod 700 "$work/bin/$1"
}
fake node 'echo v22.11.0
'
# A slow npm: once the FIFO exists every call but the prefix lookup waits for a line from it.
fake npm 'if [ "$1 $2 $3" = "config get prefix" ]; then echo "$HOME/prefix"; exit 0; fi
if [ -p "$HOME/hold" ]; then echo "$*" >> "$HOME/held"; read -r line < "$HOME/hold"; fi
[ "$1" = --version ] && echo 10.9.0
exit 0
'
fake opencode 'if [ "$1" = --version ]; then echo 1.4.2; exit 0; fi
printf reply
'

wrap=()
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then wrap=(unshare --net); fi

cat > "$work/one.sh" <<ONE
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up 2>/dev/null || true
home="$work/home"
env -i HOME="\$home" PATH="$work/bin:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" QUILLTAP_LOG=info \
  QUILLTAP_TEST_BRIDGE_TOKEN="$token" QUILLTAP_TEST_BRIDGE_PORT=0 "$bin/quilltap" --headless \
  2> "$work/log" &
app=\$!
trap 'kill \$app 2>/dev/null || true' EXIT
port=""
for _ in \$(seq 3000); do
  port=\$(sed -n 's/.*test bridge listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")
  [[ -n \$port ]] && break
  sleep 0.01
done
invoke() {  # command args
  curl -s -m 120 -X POST -H "Authorization: Bearer $token" --data-binary "\$2" \
    "http://127.0.0.1:\$port/invoke/\$1"
}
for _ in \$(seq 3000); do
  invoke get_agents '' | grep -q '"installed":true' && break
  sleep 0.01
done
lan=\$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' \
  "\$home/.quilltap/pairing.json")
measure() {  # label
  for _ in \$(seq $runs); do
    curl -s -o /dev/null -w '%{time_total}\n' -m 120 -X POST \
      -H "Authorization: Bearer $token" --data-binary '{"text":"hello"}' \
      "http://127.0.0.1:\$port/invoke/send_command" >> "$work/\$1.send"
    curl -s -o /dev/null -w '%{time_total}\n' -m 120 -H "Authorization: Bearer \$lan" \
      "http://127.0.0.1:8787/api/agents/pi/models" >> "$work/\$1.models"
  done
}
measure idle
mkfifo "\$home/hold"
pids=()
invoke install_agent_cli '{"agentId":"opencode","methodId":"npm"}' > /dev/null &
pids+=(\$!)
for _ in 1 2 3; do
  invoke check_environment '{}' > /dev/null &
  pids+=(\$!)
done
for _ in \$(seq 3000); do
  [[ -f \$home/held && \$(wc -l < "\$home/held") -ge 4 ]] && break
  sleep 0.01
done
echo "jobs waiting on npm: \$(wc -l < "\$home/held")"
measure busy
exec 4<> "\$home/hold"
printf '%0.s\n' \$(seq 64) >&4
wait "\${pids[@]}"
exec 4>&-
ONE
chmod +x "$work/one.sh"
"${wrap[@]}" "$work/one.sh"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
row() {  # what busy-file idle-file
  local busy idle
  busy=$(median < "$work/$2")
  idle=$(median < "$work/$3")
  awk -v w="$1" -v a="$busy" -v b="$idle" 'BEGIN {r = a / b;
    printf "ROW %s with 4 slow set-up jobs running: %.2f ms | peer the idle program %.2f ms | ratio %.2f | goal <= 1.20: %s\n",
      w, a * 1000, b * 1000, r, (r <= 1.2) ? "met" : "NOT met"}'
}
row "send_command answered" busy.send idle.send
row "GET /api/agents/pi/models answered" busy.models idle.models
