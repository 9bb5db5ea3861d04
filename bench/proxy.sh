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
# A long row loads the pass-through target with 2,000,000 requests (wrk -t1 -c4, in ten parts of
# equal count) and compares the proxy's CPU time per request of the first and the last part: the
# work per request must stay flat however long the proxy runs (goal: within 10 %).
# QUILLTAP_BENCH_SOAK_REQUESTS sets the count (0 leaves the row out); QUILLTAP_BENCH_SOAK_ONLY=1
# runs that row alone.
# Usage: bench/proxy.sh [bin folder]. Not a pass/fail test. Needs wrk, nginx, curl, python3;
# node and npm for claude-code-router (installed once into the cache folder below; skipped when
# that fails).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
duration=${QUILLTAP_BENCH_DURATION:-5s}
rounds=${QUILLTAP_BENCH_ROUNDS:-3}
ttfb_requests=${QUILLTAP_BENCH_TTFB_REQUESTS:-300}
soak_requests=${QUILLTAP_BENCH_SOAK_REQUESTS:-2000000}
soak_only=${QUILLTAP_BENCH_SOAK_ONLY:-0}
declare -A url
source "$here/proxy_common.bash"

start_work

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

# A free port can be taken by someone else before the server binds it: try a few.
for attempt in 1 2 3 4 5; do
  nginx_port=$(free_port)
  nginx_conf "$work/nginx" "$nginx_port" 1 "$openai_sse" "$anthropic_sse"
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> /dev/null &
  nginx_pid=$!
  upstream="http://127.0.0.1:$nginx_port"
  wait_http "$upstream/v1/messages" "$nginx_pid" && break
  kill "$nginx_pid" 2>/dev/null || true
  ((attempt < 5)) || { echo "nginx did not start" >&2; exit 1; }
done
pids+=("$nginx_pid")

# ---- The proxy over a provider store: claude-code passes through, pi is translated ----------
providers_file "$work/model_providers.json" "$upstream" 0
start_proxy "$bin" "$work/model_providers.json" proxy
pids+=("$proxy_pid")
proxy=$proxy_url

# ---- CPU per request over a long run: the first and the last tenth -----------------------------
# Each part is one wrk run that stops after its share of answers, so every part serves the same
# number of requests; the proxy's CPU ticks are read around each. A wrk thread that stops leaves
# wrk itself sleeping out its duration, so the script marks the count and wrk is interrupted then
# (it prints its summary on SIGINT).
soak_row() {
  ((soak_requests > 0)) || return 0
  local part=$((soak_requests / 10)) i before spent first last wrk_pid
  cat "$work/post.lua" > "$work/soak.lua"
  cat >> "$work/soak.lua" <<LUA
local answered = 0
function response(status, headers, body)
  answered = answered + 1
  if answered == $part then
    local done = io.open("$work/soak.done", "w")
    done:write("done")
    done:close()
    wrk.thread:stop()
  end
end
LUA
  : > "$work/soak.txt"
  for i in $(seq 10); do
    before=$(cpu_ticks_of "$proxy_pid")
    rm -f "$work/soak.done"
    wrk -t1 -c4 -d3600s -s "$work/soak.lua" "$proxy/claude/v1/messages" > "$work/soak-$i.txt" 2>&1 &
    wrk_pid=$!
    while [[ ! -e "$work/soak.done" ]] && kill -0 "$wrk_pid" 2>/dev/null; do sleep 0.1; done
    kill -INT "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" || echo "soak part $i: wrk failed" >&2
    spent=$(($(cpu_ticks_of "$proxy_pid") - before))
    if grep -qE 'Non-2xx|Socket errors' "$work/soak-$i.txt"; then
      echo "soak part $i: $(grep -E 'Non-2xx|Socket errors' "$work/soak-$i.txt")" >&2
    fi
    echo "$spent $(awk '/requests in/ {print $1}' "$work/soak-$i.txt") $(awk '/Requests\/sec/ {print $2}' "$work/soak-$i.txt")" >> "$work/soak.txt"
  done
  echo "soak parts (CPU ticks, requests, req/s):" $(awk '{printf "[%s %s %s] ", $1, $2, $3}' "$work/soak.txt")
  first=$(awk -v hz="$clk_tck" 'NR == 1 {printf "%.4f", $2 ? $1 / hz / $2 * 1000 : 0}' "$work/soak.txt")
  last=$(awk -v hz="$clk_tck" 'NR == 10 {printf "%.4f", $2 ? $1 / hz / $2 * 1000 : 0}' "$work/soak.txt")
  local r
  r=$(ratio "$last" "$first")
  row "proxy CPU per pass-through request, last 10 % of $soak_requests" "$last CPU ms" \
    "first 10 % $first CPU ms" "$r" "within 10 %" \
    "$(awk -v r="$r" 'BEGIN {print (r >= 0.9 && r <= 1.1)}')"
}

if ((soak_only)); then
  write_request
  soak_row
  exit 0
fi

# ---- claude-code-router on the same upstream as an OpenAI-compatible provider ----------------
install_ccr
if [[ -x $ccr_dir/node_modules/.bin/ccr ]]; then
  start_ccr "$upstream/v1/chat/completions" ||
    echo "claude-code-router did not start: its figures are skipped" >&2
else
  echo "claude-code-router $ccr_version not available: its figures are skipped" >&2
fi

write_request

url=([direct]="$upstream/v1/messages" [pass]="$proxy/claude/v1/messages"
     [translated]="$proxy/pi/v1/messages")
targets=(direct pass translated)
[[ -n $ccr ]] && { url[ccr]="$ccr/v1/messages"; targets+=(ccr); }

# Each target must answer a well-formed stream before it is loaded.
for t in "${targets[@]}"; do
  post_once "${url[$t]}" "$work/$t.body"
  if ! grep -q 'event: message_stop' "$work/$t.body" || ! grep -q '"text_delta"' "$work/$t.body"; then
    echo "$t does not answer a complete event stream:" >&2
    head -c 600 "$work/$t.body" >&2
    exit 1
  fi
done

pid_of() {  # the process a target's CPU time is counted on (none for direct)
  case $1 in pass | translated) echo "$proxy_pid" ;; ccr) echo "${ccr_pid:-}" ;; esac
}

echo "load before: $(uptime | sed 's/.*load average/load average/')"
for c in 1 16; do
  threads=$((c < 2 ? 1 : 2))
  for r in $(seq "$rounds"); do
    for t in "${targets[@]}"; do
      [[ $t == ccr ]] && ensure_ccr
      # The CPU time is counted at c=16 only.
      pid=""
      if ((c == 16)); then pid=$(pid_of "$t"); fi
      load_round "$t" "$c" "$threads" "$r" "$pid"
    done
  done
done
echo "load after wrk: $(uptime | sed 's/.*load average/load average/')"
[[ -n $ccr ]] && echo "claude-code-router restarts after ending on its own: $ccr_restarts"
true

declare -A rps16 p50c1
printf '%-11s %12s %12s %14s\n' target "req/s c=1" "req/s c=16" "p50 ms c=1"
for t in "${targets[@]}"; do
  rps16[$t]=$(rps "$t" 16)
  p50c1[$t]=$(p50 "$t" 1)
  printf '%-11s %12s %12s %14s\n' "$t" "$(rps "$t" 1)" "${rps16[$t]}" "${p50c1[$t]}"
done

# Time to first byte on one kept-alive connection per target, interleaved in batches.
ttfb_batches "$ttfb_requests" "${targets[@]}"
declare -A ttfb
for t in "${targets[@]}"; do ttfb[$t]=$(ttfb_median "$t"); done

echo "ttfb median ms (curl, kept-alive): $(for t in "${targets[@]}"; do printf '%s %s  ' "$t" "${ttfb[$t]}"; done)"
pd=$(ratio "${rps16[pass]}" "${rps16[direct]}")
row "proxy, pass-through, c=16" "${rps16[pass]} req/s" "nginx direct ${rps16[direct]} req/s" "$pd" \
  ">= 0.50" "$(awk -v r="$pd" 'BEGIN {print (r >= 0.5)}')"
if [[ -n $ccr ]]; then
  tc=$(ratio "${rps16[translated]}" "${rps16[ccr]}")
  row "proxy, translated stream, c=16" "${rps16[translated]} req/s" \
    "claude-code-router $ccr_version ${rps16[ccr]} req/s" "$tc" ">= 30" \
    "$(awk -v r="$tc" 'BEGIN {print (r >= 30)}')"
fi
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

soak_row

# The whole headless application serving the same load: its peak RSS. It binds the LAN ports and
# announces itself, so it runs in a private network namespace (root only), like bench/startup.sh.
if [[ $(id -u) == 0 && -x $bin/quilltap ]] && command -v unshare >/dev/null; then
  mkdir -p "$work/app/home/.quilltap" "$work/app/run"
  chmod 700 "$work/app/home/.quilltap" "$work/app/run"
  nginx_conf "$work/app/nginx" 18080 1 "$openai_sse" "$anthropic_sse"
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
