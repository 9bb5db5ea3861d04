#!/usr/bin/env bash
# The model proxy under wrk with a streamed Anthropic /v1/messages request, on loopback:
#   direct      nginx answering a canned Anthropic event stream with `return 200` (the ceiling);
#   pass        the proxy in front of it, provider format anthropic (bytes passed through);
#   translated  the proxy in front of nginx's canned Chat Completions chunk stream, provider
#               format openai_chat (request and event stream translated);
#   ccr         claude-code-router (npm, pinned) on the same Chat Completions upstream.
# Runs at c=1 and c=16, interleaved over the targets, medians of the rounds. Also the time to
# first byte at c=1 (curl on one kept-alive connection, median of many requests) and the proxy's
# peak RSS (VmHWM), and the CPU time per 1,000 requests at c=16 (proxy translated and ccr).
# Goals: translated >= 30x ccr's req/s at c=16; added TTFB over direct <= 0.15 ms; peak RSS
# <= 30 MB; pass >= 50 % of direct's req/s; <= 0.1 CPU s per 1,000 translated requests.
# Usage: bench/proxy.sh [bin folder]. Not a pass/fail test. Needs wrk, nginx, curl, python3;
# node and npm for claude-code-router (installed once into the cache folder below; skipped when
# that fails).
set -euo pipefail
bin=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/release/bin}
duration=${QUILLTAP_BENCH_DURATION:-5s}
rounds=${QUILLTAP_BENCH_ROUNDS:-3}
ttfb_requests=${QUILLTAP_BENCH_TTFB_REQUESTS:-300}
ccr_version=${QUILLTAP_BENCH_CCR_VERSION:-2.0.0}
ccr_dir=${QUILLTAP_BENCH_CACHE:-$HOME/.cache/quilltap-bench}/ccr-$ccr_version

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" ${ccr_pid:+"$ccr_pid"}; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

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

# ---- The upstream -----------------------------------------------------------------------------
# A short answer as providers stream it: 12 text deltas, the finish, a usage chunk, [DONE].
openai_sse=""
chunk='{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"bench-model","choices":[{"index":0,"delta":DELTA,"finish_reason":FINISH}]}'
add_chunk() { openai_sse+="data: ${chunk/DELTA/$1}"; openai_sse="${openai_sse/FINISH/$2}"$'\n\n'; }
add_chunk '{"role":"assistant","content":""}' null
for word in Hello, this is a canned answer from the bench upstream for the proxy. Done; do
  add_chunk "{\"content\":\"$word \"}" null
done
add_chunk '{}' '"stop"'
openai_sse+='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"bench-model","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":14,"total_tokens":1214}}'$'\n\n'
openai_sse+='data: [DONE]'$'\n\n'

anthropic_sse=""
event() { anthropic_sse+="event: $1"$'\n'"data: $2"$'\n\n'; }
event message_start '{"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1200,"output_tokens":1}}}'
event content_block_start '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'
for word in Hello, this is a canned answer from the bench upstream for the proxy. Done; do
  event content_block_delta "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"$word \"}}"
done
event content_block_stop '{"type":"content_block_stop","index":0}'
event message_delta '{"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":14}}'
event message_stop '{"type":"message_stop"}'

nginx_conf() {  # folder port
  mkdir -p "$1/logs"
  cat > "$1/nginx.conf" <<CONF
worker_processes 1;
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
    location = /v1/chat/completions { default_type text/event-stream; return 200 '$openai_sse'; }
    location = /v1/messages { default_type text/event-stream; return 200 '$anthropic_sse'; }
  }
}
CONF
}
# A free port can be taken by someone else before the server binds it: try a few.
for attempt in 1 2 3 4 5; do
  nginx_port=$(free_port)
  nginx_conf "$work/nginx" "$nginx_port"
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> /dev/null &
  nginx_pid=$!
  upstream="http://127.0.0.1:$nginx_port"
  wait_http "$upstream/v1/messages" "$nginx_pid" && break
  kill "$nginx_pid" 2>/dev/null || true
  ((attempt < 5)) || { echo "nginx did not start" >&2; exit 1; }
done
pids+=("$nginx_pid")

# ---- The proxy over a provider store: claude-code passes through, pi is translated ----------
providers_file() {  # path upstream proxy-port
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
  "currentByAgent": {"claude-code": "bench-anthropic", "pi": "bench-chat"},
  "proxyEnabled": true,
  "proxyPort": $3,
  "failoverEnabled": false
}
JSON
}
providers_file "$work/model_providers.json" "$upstream" 0
mkfifo "$work/stdin"
"$bin/proxy_bench_server" "$work/model_providers.json" ${QUILLTAP_BENCH_PROXY_THREADS:-} \
  < "$work/stdin" > "$work/proxy_port" \
  2> "$work/proxy.log" &
proxy_pid=$!
pids+=($proxy_pid)
exec 3> "$work/stdin"
for _ in $(seq 100); do [[ -s $work/proxy_port ]] && break; sleep 0.05; done
proxy="http://127.0.0.1:$(head -1 "$work/proxy_port")"

# ---- claude-code-router on the same upstream as an OpenAI-compatible provider ----------------
# Its logger stays on, at level error only.
ccr=""
if [[ ! -x $ccr_dir/node_modules/.bin/ccr ]] && command -v npm >/dev/null; then
  mkdir -p "$ccr_dir"
  [[ -f $ccr_dir/package.json ]] || echo '{"private": true}' > "$ccr_dir/package.json"
  npm install --prefix "$ccr_dir" --no-audit --no-fund --silent \
    "@musistudio/claude-code-router@$ccr_version" >&2 || true
fi
ccr_restarts=0
start_ccr() {  # sets ccr and ccr_pid; ccr stays empty when it does not start
  mkdir -p "$work/ccr-home/.claude-code-router"
  ccr=""
  for attempt in 1 2 3; do
    ccr_port=$(free_port)
    cat > "$work/ccr-home/.claude-code-router/config.json" <<JSON
{
  "HOST": "127.0.0.1",
  "PORT": $ccr_port,
  "LOG": true,
  "LOG_LEVEL": "error",
  "NON_INTERACTIVE_MODE": true,
  "API_TIMEOUT_MS": 600000,
  "Providers": [
    {"name": "bench", "api_base_url": "$upstream/v1/chat/completions",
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
    start_ccr || true
    url[ccr]="$ccr/v1/messages"
  fi
}
if [[ -x $ccr_dir/node_modules/.bin/ccr ]]; then
  start_ccr || echo "claude-code-router did not start: its figures are skipped" >&2
else
  echo "claude-code-router $ccr_version not available: its figures are skipped" >&2
fi

wait_http "$proxy/health" "$proxy_pid"

# ---- The request: what Claude Code sends for a short turn, streamed ---------------------------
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

declare -A url=([direct]="$upstream/v1/messages" [pass]="$proxy/claude/v1/messages"
                [translated]="$proxy/pi/v1/messages")
targets=(direct pass translated)
[[ -n $ccr ]] && { url[ccr]="$ccr/v1/messages"; targets+=(ccr); }

# Each target must answer a well-formed stream before it is loaded.
for t in "${targets[@]}"; do
  curl -s -N -m 10 -X POST --data-binary "@$work/request.json" -H 'content-type: application/json' \
    -H 'anthropic-version: 2023-06-01' -H 'x-api-key: bench-agent-key' "${url[$t]}" > "$work/$t.body"
  if ! grep -q 'event: message_stop' "$work/$t.body" || ! grep -q '"text_delta"' "$work/$t.body"; then
    echo "$t does not answer a complete event stream:" >&2
    head -c 600 "$work/$t.body" >&2
    exit 1
  fi
done

# CPU time (user + system, clock ticks) of the process behind a target and of its children:
# the proxy for pass and translated, claude-code-router's node processes for ccr.
descendants() { echo "$1"; for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done; }
cpu_ticks() {
  local root="" total=0 p
  case $1 in pass | translated) root=$proxy_pid ;; ccr) root=${ccr_pid:-} ;; esac
  [[ -n $root ]] || { echo 0; return; }
  for p in $(descendants "$root"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
clk_tck=$(getconf CLK_TCK)

echo "load before: $(uptime | sed 's/.*load average/load average/')"
for c in 1 16; do
  threads=$((c < 2 ? 1 : 2))
  for r in $(seq "$rounds"); do
    for t in "${targets[@]}"; do
      [[ $t == ccr ]] && ensure_ccr
      cpu_before=$(cpu_ticks "$t")
      wrk -t"$threads" -c"$c" -d"$duration" --latency -s "$work/post.lua" "${url[$t]}" \
        > "$work/wrk-$t-$c-$r.txt" 2>&1 || echo "$t c=$c round $r: wrk failed" >&2
      spent=$(($(cpu_ticks "$t") - cpu_before))
      if ((c == 16 && spent > 0)); then
        echo "$spent $(awk '/requests in/ {print $1}' "$work/wrk-$t-$c-$r.txt")" >> "$work/cpu-$t.txt"
      fi
      if grep -qE 'Non-2xx|Socket errors|unable to connect' "$work/wrk-$t-$c-$r.txt"; then
        echo "$t c=$c round $r: $(grep -E 'Non-2xx|Socket errors|unable' "$work/wrk-$t-$c-$r.txt")" >&2
      fi
    done
  done
done
echo "load after wrk: $(uptime | sed 's/.*load average/load average/')"
[[ -n $ccr ]] && echo "claude-code-router restarts after ending on its own: $ccr_restarts"
true

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
to_ms() {  # wrk latency text (e.g. 85.00us, 1.20ms) in milliseconds
  awk '{v = $1; if (v ~ /us$/) printf "%.4f\n", v / 1000; else if (v ~ /ms$/) printf "%.4f\n", v + 0;
        else if (v ~ /s$/) printf "%.4f\n", v * 1000}'
}
rps() { for r in $(seq "$rounds"); do awk '/Requests\/sec/ {print $2}' "$work/wrk-$1-$2-$r.txt"; done | median; }
p50() { for r in $(seq "$rounds"); do awk '$1 == "50%" {print $2}' "$work/wrk-$1-$2-$r.txt" | to_ms; done | median; }

declare -A rps16 p50c1
printf '%-11s %12s %12s %14s\n' target "req/s c=1" "req/s c=16" "p50 ms c=1"
for t in "${targets[@]}"; do
  rps16[$t]=$(rps "$t" 16)
  p50c1[$t]=$(p50 "$t" 1)
  printf '%-11s %12s %12s %14s\n' "$t" "$(rps "$t" 1)" "${rps16[$t]}" "${p50c1[$t]}"
done

# Time to first byte on one kept-alive connection per target, interleaved in batches.
for b in $(seq 10); do
  for t in "${targets[@]}"; do
    [[ $t == ccr ]] && ensure_ccr
    urls=()
    for _ in $(seq $((ttfb_requests / 10))); do urls+=(-o /dev/null "${url[$t]}"); done
    curl -s -w '%{time_starttransfer}\n' -X POST --data-binary "@$work/request.json" \
      -H 'content-type: application/json' -H 'anthropic-version: 2023-06-01' \
      -H 'x-api-key: bench-agent-key' "${urls[@]}" | tail -n +2 >> "$work/ttfb-$t.txt" ||
      echo "$t: a time-to-first-byte batch failed" >&2
  done
done
declare -A ttfb
for t in "${targets[@]}"; do ttfb[$t]=$(awk '{printf "%.4f\n", $1 * 1000}' "$work/ttfb-$t.txt" | median); done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
added() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }
echo "ttfb median ms (curl, kept-alive): $(for t in "${targets[@]}"; do printf '%s %s  ' "$t" "${ttfb[$t]}"; done)"
row() {  # what figure peer ratio goal met
  echo "ROW $1: $2 | peer $3 | ratio $4 | goal $5: $(awk -v m="$6" 'BEGIN {print m ? "met" : "NOT met"}')"
}
pd=$(ratio "${rps16[pass]}" "${rps16[direct]}")
row "proxy, pass-through, c=16" "${rps16[pass]} req/s" "nginx direct ${rps16[direct]} req/s" "$pd" \
  ">= 0.50" "$(awk -v r="$pd" 'BEGIN {print (r >= 0.5)}')"
if [[ -n $ccr ]]; then
  tc=$(ratio "${rps16[translated]}" "${rps16[ccr]}")
  row "proxy, translated stream, c=16" "${rps16[translated]} req/s" \
    "claude-code-router $ccr_version ${rps16[ccr]} req/s" "$tc" ">= 30" \
    "$(awk -v r="$tc" 'BEGIN {print (r >= 30)}')"
fi
# CPU seconds per 1,000 requests over the c=16 rounds (a round in which the process ended is left
# out).
cpu_per_1000() {
  [[ -s $work/cpu-$1.txt ]] || { echo 0; return; }
  awk -v hz="$clk_tck" '{t += $1; n += $2} END {printf "%.3f", n ? t / hz / n * 1000 : 0}' "$work/cpu-$1.txt"
}
if [[ -n $ccr ]]; then
  pc=$(cpu_per_1000 translated)
  cc=$(cpu_per_1000 ccr)
  row "proxy CPU per 1,000 translated requests" "$pc CPU s" \
    "claude-code-router $ccr_version $cc CPU s" "$(ratio "$pc" "$cc")" "<= 0.1 CPU s" \
    "$(awk -v a="$pc" 'BEGIN {print (a <= 0.1)}')"
else
  pc=$(cpu_per_1000 translated)
  row "proxy CPU per 1,000 translated requests" "$pc CPU s" "none (claude-code-router skipped)" \
    "0" "<= 0.1 CPU s" "$(awk -v a="$pc" 'BEGIN {print (a <= 0.1)}')"
fi
for t in pass translated; do
  a=$(added "${ttfb[$t]}" "${ttfb[direct]}")
  row "proxy, added time to first byte, c=1, $t" "+$a ms (${ttfb[$t]} ms)" \
    "nginx direct ${ttfb[direct]} ms" "$(ratio "${ttfb[$t]}" "${ttfb[direct]}")" "<= +0.15 ms" \
    "$(awk -v a="$a" 'BEGIN {print (a <= 0.15)}')"
done
echo "added p50 latency over direct at c=1, ms (wrk): pass $(added "${p50c1[pass]}" "${p50c1[direct]}")," \
  "translated $(added "${p50c1[translated]}" "${p50c1[direct]}")"
echo "proxy peak RSS: $(awk '/VmHWM/ {printf "%.1f MB", $2 / 1024}' "/proc/$proxy_pid/status") (goal <= 30 MB)"

# The whole headless application serving the same load: its peak RSS. It binds the LAN ports and
# announces itself, so it runs in a private network namespace (root only), like bench/startup.sh.
if [[ $(id -u) == 0 && -x $bin/quilltap ]] && command -v unshare >/dev/null; then
  mkdir -p "$work/app/home/.quilltap" "$work/app/run"
  chmod 700 "$work/app/home/.quilltap" "$work/app/run"
  nginx_conf "$work/app/nginx" 18080
  providers_file "$work/app/home/.quilltap/model_providers.json" "http://127.0.0.1:18080" 15721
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
for _ in \$(seq 200); do curl -s -o /dev/null -m 1 http://127.0.0.1:15721/health && break; sleep 0.05; done
for path in claude pi; do
  wrk -t2 -c16 -d"$duration" -s "$work/post.lua" "http://127.0.0.1:15721/\$path/v1/messages" |
    awk -v p=\$path '/Requests\/sec/ {printf "headless %s c=16: %s req/s; ", p, \$2}'
done
awk '/VmHWM/ {printf "peak RSS %.1f MB\\n", \$2 / 1024}' /proc/\$app/status
ONE
  chmod +x "$work/app/run.sh"
  unshare --net "$work/app/run.sh" || echo "headless run failed (log: $(tail -3 "$work/app/log"))" >&2
fi
echo "load at end: $(uptime | sed 's/.*load average/load average/')"
