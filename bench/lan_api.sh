#!/usr/bin/env bash
# Keep-alive load on the LAN API (GET /api/status, authenticated GET /api/agents) with wrk,
# beside nginx answering the same body with a static `return 200` (the ceiling) with as many
# workers as the server has io threads, all on loopback: first the bench server, then (root
# only, in a private network namespace so 8787 is free) the whole headless application with its
# 2 io threads. Goal: the application's /api/status >= 0.6 of nginx in the same run.
# Usage: bench/lan_api.sh [bin folder]. Not a pass/fail test.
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
worker_processes $threads;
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
  wrk -t4 -c"$connections" -d"$duration" --latency "$@" "$url" | tee "$work/$name.txt" |
    grep -E 'Requests/sec|99%|Socket errors|Non-2xx|requests in'
}
run status "http://127.0.0.1:$port/api/status"
run agents "http://127.0.0.1:$port/api/agents" -H "authorization: Bearer $token"
run nginx "http://127.0.0.1:$nginx_port/api/status"

rps() { awk '/Requests\/sec/ {print $2}' "$work/$1.txt"; }
echo "ratio status/nginx: $(awk -v a="$(rps status)" -v b="$(rps nginx)" 'BEGIN {printf "%.2f", a / b}')"
echo "ratio agents/nginx: $(awk -v a="$(rps agents)" -v b="$(rps nginx)" 'BEGIN {printf "%.2f", a / b}')"

# The whole application: GET /api/status on its LAN port beside nginx with 2 workers, both in one
# private network namespace.
if [[ $(id -u) == 0 && -x $bin/quilltap ]] && command -v unshare >/dev/null; then
  mkdir -p "$work/app/home/.quilltap" "$work/app/run" "$work/app/nginx/logs"
  chmod 700 "$work/app/home/.quilltap" "$work/app/run"
  sed -e "s/worker_processes $threads;/worker_processes 2;/" -e "s/127.0.0.1:$nginx_port/127.0.0.1:18081/" \
    -e "s|$work/nginx|$work/app/nginx|g" "$work/nginx/nginx.conf" > "$work/app/nginx/nginx.conf"
  cat > "$work/app/run.sh" <<ONE
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up
/usr/sbin/nginx -p "$work/app/nginx" -c "$work/app/nginx/nginx.conf" &
nginx=\$!
HOME="$work/app/home" XDG_RUNTIME_DIR="$work/app/run" DISPLAY= WAYLAND_DISPLAY= \
  "$bin/quilltap" --headless 2> "$work/app/log" &
app=\$!
trap 'kill \$app \$nginx 2>/dev/null || true; wait \$app 2>/dev/null || true' EXIT
for _ in \$(seq 200); do curl -s -o /dev/null -m 1 http://127.0.0.1:8787/api/status && break; sleep 0.05; done
for round in 1 2 3; do
  wrk -t4 -c$connections -d$duration http://127.0.0.1:8787/api/status > "$work/app/app-\$round.txt"
  wrk -t4 -c$connections -d$duration http://127.0.0.1:18081/api/status > "$work/app/nginx-\$round.txt"
done
ONE
  chmod +x "$work/app/run.sh"
  if unshare --net "$work/app/run.sh"; then
    median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
    app=$(cat "$work"/app/app-*.txt | awk '/Requests\/sec/ {print $2}' | median)
    ngx=$(cat "$work"/app/nginx-*.txt | awk '/Requests\/sec/ {print $2}' | median)
    grep -hE 'Socket errors|Non-2xx' "$work"/app/app-*.txt || true
    awk -v a="$app" -v b="$ngx" 'BEGIN {r = a / b; printf "ROW LAN API GET /api/status c=%d, the whole app (2 io threads): %.0f req/s | peer nginx return 200 with 2 workers %.0f req/s | ratio %.2f | goal >= 0.60: %s\n", '"$connections"', a, b, r, (r >= 0.6) ? "met" : "NOT met"}'
  else
    echo "the application run failed (log: $(tail -3 "$work/app/log"))" >&2
  fi
fi
