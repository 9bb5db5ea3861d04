#!/usr/bin/env bash
# A 200 MiB request body passed through the model proxy to nginx on loopback: the proxy's peak
# RSS (VmHWM) beside the body's size, and its resting RSS before the request. Goal: peak RSS
# <= 1.2x the body. Usage: bench/proxy_body.sh [bin folder]. Not a pass/fail test. Needs nginx,
# curl, python3.
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
body_bytes=$((200 * 1024 * 1024))
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_max_body_size 300m;
  server {
    listen 127.0.0.1:$port;
    location = /v1/messages { default_type application/json; return 200 '{"ok":true}'; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> /dev/null &
pids+=($!)

cat > "$work/model_providers.json" <<JSON
{
  "providers": [
    {"id": "bench-anthropic", "name": "bench anthropic", "baseUrl": "http://127.0.0.1:$port",
     "apiKey": "bench-upstream-key", "apiFormat": "anthropic", "sortIndex": 0}
  ],
  "currentId": "bench-anthropic",
  "currentByAgent": {"claude-code": "bench-anthropic"},
  "proxyEnabled": true,
  "proxyPort": 0,
  "failoverEnabled": false
}
JSON
mkfifo "$work/stdin"
"$bin/proxy_bench_server" "$work/model_providers.json" < "$work/stdin" > "$work/proxy_port" \
  2> "$work/proxy.log" &
proxy_pid=$!
pids+=($proxy_pid)
exec 3> "$work/stdin"
for _ in $(seq 100); do [[ -s $work/proxy_port ]] && break; sleep 0.05; done
proxy="http://127.0.0.1:$(head -1 "$work/proxy_port")"
for _ in $(seq 100); do curl -s -o /dev/null -m 1 "$proxy/health" && break; sleep 0.05; done

# A JSON body of the limit's size: one long text.
python3 - "$work/body.json" "$body_bytes" <<'PY'
import sys
size = int(sys.argv[2])
head = b'{"model":"claude-sonnet-4-5","max_tokens":16,"messages":[{"role":"user","content":"'
tail = b'"}]}'
with open(sys.argv[1], "wb") as f:
    f.write(head + b"x" * (size - len(head) - len(tail)) + tail)
PY

rest=$(awk '/VmRSS/ {print $2 * 1024}' "/proc/$proxy_pid/status")
status=$(curl -s -o "$work/answer" -w '%{http_code}' -X POST --data-binary "@$work/body.json" \
  -H 'content-type: application/json' -H 'anthropic-version: 2023-06-01' \
  -H 'x-api-key: bench-agent-key' "$proxy/claude/v1/messages")
peak=$(awk '/VmHWM/ {print $2 * 1024}' "/proc/$proxy_pid/status")
[[ $status == 200 ]] || echo "the proxy answered $status: $(head -c 200 "$work/answer")" >&2
awk -v p="$peak" -v b="$body_bytes" -v r="$rest" 'BEGIN {x = p / b;
  printf "ROW 200 MiB request body through the proxy: peak RSS %.0f MB (resting %.0f MB) | peer the body %.0f MB | ratio %.2f | goal <= 1.20: %s\n",
    p / 1e6, r / 1e6, b / 1e6, x, (x <= 1.2) ? "met" : "NOT met"}'
