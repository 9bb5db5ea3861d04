#!/usr/bin/env bash
# Keep-alive load on the LAN API (GET /api/status, authenticated GET /api/agents) with wrk,
# beside nginx answering the same body with a static `return 200` (the ceiling), all on
# loopback. Goal: >= 50,000 req/s on /api/status with the runtime on 2 threads, p99 < 5 ms,
# no errors. Usage: bench/lan_api.sh [bin folder]. Not a pass/fail test.
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
threads=${QUILLTAP_BENCH_THREADS:-2}
duration=${QUILLTAP_BENCH_DURATION:-10s}
connections=${QUILLTAP_BENCH_CONNECTIONS:-64}
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
body='{"status":"online","host":"bench","defaultAgent":"opencode","session":null}'
work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server runs until its standard input closes; keep a pipe open to it.
mkfifo "$work/stdin"
"$bin/lan_api_server" "$threads" "$token" "$body" < "$work/stdin" > "$work/port" &
server_pid=$!
exec 3> "$work/stdin"
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.05; done
port=$(head -1 "$work/port")

nginx_port=$((port + 1))
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/logs/error.log;
pid $work/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
sleep 0.3

run() {  # name url [header]
  local name=$1 url=$2
  shift 2
  echo "-- $name"
  wrk -t2 -c"$connections" -d"$duration" --latency "$@" "$url" | tee "$work/$name.txt" |
    grep -E 'Requests/sec|99%|Socket errors|Non-2xx|requests in'
}
run status "http://127.0.0.1:$port/api/status"
run agents "http://127.0.0.1:$port/api/agents" -H "authorization: Bearer $token"
run nginx "http://127.0.0.1:$nginx_port/api/status"

rps() { awk '/Requests\/sec/ {print $2}' "$work/$1.txt"; }
echo "ratio status/nginx: $(awk -v a="$(rps status)" -v b="$(rps nginx)" 'BEGIN {printf "%.2f", a / b}')"
echo "ratio agents/nginx: $(awk -v a="$(rps agents)" -v b="$(rps nginx)" 'BEGIN {printf "%.2f", a / b}')"
