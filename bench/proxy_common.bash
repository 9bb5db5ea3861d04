# What the model proxy benchmarks share (bench/proxy.sh, bench/proxy_tool_call.sh); sourced, not
# run. The sourcing script sets `work` (its temporary folder), `duration`, `rounds` and the
# associative array `url` (target -> URL) before it calls these.

ccr_version=${QUILLTAP_BENCH_CCR_VERSION:-2.0.0}
ccr_dir=${QUILLTAP_BENCH_CACHE:-$HOME/.cache/quilltap-bench}/ccr-$ccr_version
clk_tck=$(getconf CLK_TCK)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_http() {  # url pid [seconds]: until anything answers; fails when the process ends first
  for _ in $(seq $((${3:-5} * 20))); do
    curl -s -o /dev/null -m 1 "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  echo "no answer from $1" >&2
  return 1
}

# An nginx answering POST /v1/chat/completions and /v1/messages with fixed event streams.
# nginx reads a backslash in a quoted string as an escape: each one is doubled.
nginx_conf() {  # folder port workers chat-stream anthropic-stream
  mkdir -p "$1/logs"
  local chat=${4//\\/\\\\} anthropic=${5//\\/\\\\}
  cat > "$1/nginx.conf" <<CONF
worker_processes $3;
daemon off;
error_log $1/logs/error.log;
pid $1/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$2;
    location = /v1/chat/completions { default_type text/event-stream; return 200 '$chat'; }
    location = /v1/messages { default_type text/event-stream; return 200 '$anthropic'; }
  }
}
CONF
}

# A provider store: agent `claude-code` on the first provider format, `pi` on the second.
providers_file() {  # path upstream proxy-port claude-code-provider pi-provider
  cat > "$1" <<JSON
{
  "providers": [
    {"id": "bench-anthropic", "name": "bench anthropic", "baseUrl": "$2",
     "apiKey": "bench-upstream-key", "apiFormat": "anthropic", "sortIndex": 0},
    {"id": "bench-chat", "name": "bench chat", "baseUrl": "$2/v1",
     "apiKey": "bench-upstream-key", "apiFormat": "openai_chat", "model": "bench-model",
     "sortIndex": 1}
  ],
  "currentId": "bench-anthropic",
  "currentByAgent": {"claude-code": "${4:-bench-anthropic}", "pi": "${5:-bench-chat}"},
  "proxyEnabled": true,
  "proxyPort": $3,
  "failoverEnabled": false
}
JSON
}

# Starts bin/proxy_bench_server over a provider store; sets proxy_pid and proxy_url. It serves
# until the descriptor that feeds its standard input closes.
start_proxy() {  # bin-folder providers-file name
  mkfifo "$work/$3.stdin"
  "$1/proxy_bench_server" "$2" ${QUILLTAP_BENCH_PROXY_THREADS:-} < "$work/$3.stdin" \
    > "$work/$3.port" 2> "$work/$3.log" &
  proxy_pid=$!
  exec {proxy_stdin}> "$work/$3.stdin"
  for _ in $(seq 100); do [[ -s $work/$3.port ]] && break; sleep 0.05; done
  proxy_url="http://127.0.0.1:$(head -1 "$work/$3.port")"
  wait_http "$proxy_url/health" "$proxy_pid"
}

# ---- claude-code-router ------------------------------------------------------------------------
install_ccr() {  # once into the cache folder; needs the npm registry
  if [[ ! -x $ccr_dir/node_modules/.bin/ccr ]] && command -v npm >/dev/null; then
    mkdir -p "$ccr_dir"
    [[ -f $ccr_dir/package.json ]] || echo '{"private": true}' > "$ccr_dir/package.json"
    npm install --prefix "$ccr_dir" --no-audit --no-fund --silent \
      "@musistudio/claude-code-router@$ccr_version" >&2 || true
  fi
}
ccr_restarts=0
ccr=""
start_ccr() {  # chat-completions-url; sets ccr and ccr_pid; ccr stays empty when it does not start
  ccr_upstream=$1
  mkdir -p "$work/ccr-home/.claude-code-router"
  ccr=""
  for attempt in 1 2 3; do
    ccr_port=$(free_port)
    # Its logger stays on, at level error only.
    cat > "$work/ccr-home/.claude-code-router/config.json" <<JSON
{
  "HOST": "127.0.0.1",
  "PORT": $ccr_port,
  "LOG": true,
  "LOG_LEVEL": "error",
  "NON_INTERACTIVE_MODE": true,
  "API_TIMEOUT_MS": 600000,
  "Providers": [
    {"name": "bench", "api_base_url": "$ccr_upstream",
     "api_key": "bench-upstream-key", "models": ["bench-model"]}
  ],
  "Router": {"default": "bench,bench-model"}
}
JSON
    HOME="$work/ccr-home" "$ccr_dir/node_modules/.bin/ccr" start >> "$work/ccr.log" 2>&1 &
    ccr_pid=$!
    if wait_http "http://127.0.0.1:$ccr_port/" "$ccr_pid" 30; then
      ccr="http://127.0.0.1:$ccr_port"
      return 0
    fi
    kill "$ccr_pid" 2>/dev/null || true
  done
  return 1
}
ensure_ccr() {  # starts it again when it has ended on its own
  if [[ -n $ccr ]] && ! kill -0 "$ccr_pid" 2>/dev/null; then
    # It ends on an uncaught error when a client drops a stream (as wrk does at the end of a
    # run); start it again so every round measures it.
    echo "claude-code-router ended ($(grep -E 'Error' "$work/ccr.log" | tail -1)); restarting it" >&2
    ccr_restarts=$((ccr_restarts + 1))
    start_ccr "$ccr_upstream" || true
    url[ccr]="$ccr/v1/messages"
  fi
}
stop_ccr() { [[ -n ${ccr_pid:-} ]] && kill "$ccr_pid" 2>/dev/null || true; }

# Sets work (a new temp folder) and pids (background processes the script adds); both, and
# claude-code-router, go when the script exits.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap end_work EXIT
}
end_work() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_ccr
  wait 2>/dev/null || true
  rm -rf "$work"
}

# ---- The request: what Claude Code sends for a short turn, streamed ----------------------------
write_request() {  # writes $work/request.json and $work/post.lua
  python3 - "$work/request.json" <<'PY'
import json, sys
system = [
    {"type": "text", "text": "x-anthropic-billing-header: cc_version=2.1; cc_entrypoint=cli\n"},
    {"type": "text", "text": "You are an interactive CLI tool that helps users with software "
     "engineering tasks. " * 20, "cache_control": {"type": "ephemeral"}},
]
tools = [
    {"name": "Read", "description": "Reads a file from the local filesystem.",
     "input_schema": {"$schema": "http://json-schema.org/draft-07/schema#", "type": "object",
                      "additionalProperties": False, "required": ["file_path"],
                      "properties": {"file_path": {"type": "string"},
                                     "offset": {"type": "number"}, "limit": {"type": "number"}}}},
    {"name": "WebFetch", "description": "Fetches a URL.",
     "input_schema": {"type": "object", "required": ["url", "prompt"],
                      "properties": {"url": {"type": "string", "format": "uri"},
                                     "prompt": {"type": "string"}}}},
]
body = {
    "model": "claude-sonnet-4-5", "max_tokens": 32000, "stream": True, "system": system,
    "tools": tools, "metadata": {"user_id": "bench"},
    "messages": [
        {"role": "user", "content": [{"type": "text", "text": "What does src/main.cpp do?"}]},
        {"role": "assistant", "content": [
            {"type": "text", "text": "Let me read it."},
            {"type": "tool_use", "id": "toolu_01", "name": "Read",
             "input": {"file_path": "/work/src/main.cpp"}}]},
        {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "toolu_01",
             "content": "int main() { return run(); }\n" * 20}]},
    ],
}
with open(sys.argv[1], "w") as f:
    json.dump(body, f, separators=(",", ":"))
PY
  cat > "$work/post.lua" <<LUA
local f = io.open("$work/request.json", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["content-type"] = "application/json"
wrk.headers["anthropic-version"] = "2023-06-01"
wrk.headers["accept"] = "text/event-stream"
wrk.headers["x-api-key"] = "bench-agent-key"
LUA
}

post_once() {  # url output-file: one streamed request with curl
  curl -s -N -m 10 -X POST --data-binary "@$work/request.json" -H 'content-type: application/json' \
    -H 'anthropic-version: 2023-06-01' -H 'x-api-key: bench-agent-key' "$1" > "$2"
}

# ---- Load, CPU time and summaries ---------------------------------------------------------------
# CPU time (user + system, clock ticks) of a process and of its children.
descendants() { echo "$1"; for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done; }
cpu_ticks_of() {  # pid (empty: 0)
  local total=0 p
  [[ -n $1 ]] || { echo 0; return; }
  for p in $(descendants "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# One wrk run of a target into $work/wrk-<target>-<c>-<round>.txt. With a pid, the CPU ticks that
# process spent go with the request count into $work/cpu-<target>.txt (rounds it spent none in,
# having ended, are left out).
load_round() {  # target connections threads round [pid]
  local t=$1 c=$2 threads=$3 r=$4 pid=${5:-} before spent
  before=$(cpu_ticks_of "$pid")
  wrk -t"$threads" -c"$c" -d"$duration" --latency -s "$work/post.lua" "${url[$t]}" \
    > "$work/wrk-$t-$c-$r.txt" 2>&1 || echo "$t c=$c round $r: wrk failed" >&2
  spent=$(($(cpu_ticks_of "$pid") - before))
  if [[ -n $pid ]] && ((spent > 0)); then
    echo "$spent $(awk '/requests in/ {print $1}' "$work/wrk-$t-$c-$r.txt")" >> "$work/cpu-$t.txt"
  fi
  if grep -qE 'Non-2xx|Socket errors|unable to connect' "$work/wrk-$t-$c-$r.txt"; then
    echo "$t c=$c round $r: $(grep -E 'Non-2xx|Socket errors|unable' "$work/wrk-$t-$c-$r.txt")" >&2
  fi
}

# Time to first byte on one kept-alive connection per target, interleaved in 10 batches, into
# $work/ttfb-<target>.txt.
ttfb_batches() {  # requests targets...
  local n=$1 b t
  shift
  for b in $(seq 10); do
    for t in "$@"; do
      [[ $t == ccr ]] && ensure_ccr
      local urls=()
      for _ in $(seq $((n / 10))); do urls+=(-o /dev/null "${url[$t]}"); done
      curl -s -w '%{time_starttransfer}\n' -X POST --data-binary "@$work/request.json" \
        -H 'content-type: application/json' -H 'anthropic-version: 2023-06-01' \
        -H 'x-api-key: bench-agent-key' "${urls[@]}" | tail -n +2 >> "$work/ttfb-$t.txt" ||
        echo "$t: a time-to-first-byte batch failed" >&2
    done
  done
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
to_ms() {  # wrk latency text (e.g. 85.00us, 1.20ms) in milliseconds
  awk '{v = $1; if (v ~ /us$/) printf "%.4f\n", v / 1000; else if (v ~ /ms$/) printf "%.4f\n", v + 0;
        else if (v ~ /s$/) printf "%.4f\n", v * 1000}'
}
rps() { for r in $(seq "$rounds"); do awk '/Requests\/sec/ {print $2}' "$work/wrk-$1-$2-$r.txt"; done | median; }
p50() { for r in $(seq "$rounds"); do awk '$1 == "50%" {print $2}' "$work/wrk-$1-$2-$r.txt" | to_ms; done | median; }
ttfb_median() { awk '{printf "%.4f\n", $1 * 1000}' "$work/ttfb-$1.txt" | median; }
# CPU seconds per 1,000 requests over the rounds recorded for a target.
cpu_per_1000() {
  [[ -s $work/cpu-$1.txt ]] || { echo 0; return; }
  awk -v hz="$clk_tck" '{t += $1; n += $2} END {printf "%.3f", n ? t / hz / n * 1000 : 0}' "$work/cpu-$1.txt"
}
peak_rss_mb() { awk '/VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b == 0) ? 0 : a / b}'; }
added() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }
row() {  # what figure peer ratio goal met
  echo "ROW $1: $2 | peer $3 | ratio $4 | goal $5: $(awk -v m="$6" 'BEGIN {print m ? "met" : "NOT met"}')"
}
at_least() { awk -v a="$1" -v b="$2" 'BEGIN {print (a >= b)}'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {print (a <= b)}'; }
load_average() { uptime | sed 's/.*load average/load average/'; }
