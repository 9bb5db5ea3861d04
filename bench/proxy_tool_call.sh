#!/usr/bin/env bash
# The model proxy under wrk -t4 -c16 with a streamed Anthropic /v1/messages request whose answer
# carries a tool call, in a private network namespace, with two proxy builds side by side:
#   direct        nginx (2 workers) answering the Anthropic form of the tool-call stream (the
#                 ceiling);
#   pass          the proxy in front of it, provider format anthropic (bytes passed through);
#   translated    the proxy on /claude/v1/messages in front of nginx's Chat Completions form of
#                 the same stream, provider format openai_chat (request and stream translated);
#   other-*       the same two through the proxy of the second bin folder (an older build: the
#                 floor the first must reach);
#   ccr           claude-code-router (npm, pinned) on the same Chat Completions upstream.
# Rounds interleave the targets; figures are medians of the rounds. Also the time to first byte
# (curl on one kept-alive connection, median of many requests), the CPU time per 1,000 requests,
# each proxy's peak RSS (VmHWM) and the upstream connections each one holds under load.
# Goals as bench/proxy.sh's: translated >= 30x ccr's req/s; added TTFB over direct <= 0.15 ms;
# peak RSS <= 30 MB; pass >= 50 % of direct's req/s; <= 0.1 CPU s per 1,000 translated requests;
# and translated at or above the second build's.
# Usage: bench/proxy_tool_call.sh [bin folder [second bin folder]] (the second one may also come
# from QUILLTAP_BENCH_SECOND_BIN); run it as the measured setup does, e.g. under
# `taskset -c 2-7`. Not a pass/fail test. Needs root (or user namespaces) for unshare, wrk,
# nginx, curl, python3, ss; node and npm for claude-code-router (installed once into the cache
# folder before the namespace is entered; skipped when that fails).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
other_bin=${2:-${QUILLTAP_BENCH_SECOND_BIN:-}}
bin=$(cd "$bin" && pwd)
[[ -z $other_bin ]] || other_bin=$(cd "$other_bin" && pwd)
duration=${QUILLTAP_BENCH_DURATION:-5s}
rounds=${QUILLTAP_BENCH_ROUNDS:-3}
ttfb_requests=${QUILLTAP_BENCH_TTFB_REQUESTS:-300}
work=""
declare -A url
source "$here/proxy_common.bash"

if [[ ${QUILLTAP_BENCH_IN_NETNS:-} != 1 ]]; then
  install_ccr
  as_user=()
  (($(id -u) == 0)) || as_user=(--map-root-user)
  QUILLTAP_BENCH_IN_NETNS=1 exec unshare --net "${as_user[@]}" "$0" "$bin" ${other_bin:+"$other_bin"}
fi
# From here on in the private namespace: only its loopback exists.
ip link set lo up

start_work

# ---- The upstream: one answer that says a few words, then calls a tool -------------------------
chat=""
chunk='{"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"bench-model","choices":[{"index":0,"delta":DELTA,"finish_reason":FINISH}]}'
add_chunk() { local c=${chunk/DELTA/$1}; chat+="data: ${c/FINISH/$2}"$'\n\n'; }
add_chunk '{"role":"assistant","content":""}' null
words=("I will" " read the" " file to" " see what" " it does.")
for w in "${words[@]}"; do add_chunk "{\"content\":\"$w\"}" null; done
add_chunk '{"tool_calls":[{"index":0,"id":"call_bench01","type":"function","function":{"name":"Read","arguments":""}}]}' null
fragments=('{\"file' '_path\":' ' \"/work/' 'src/main' '.cpp\",' ' \"limit\"' ': 200}')
for f in "${fragments[@]}"; do
  add_chunk "{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"$f\"}}]}" null
done
add_chunk '{}' '"tool_calls"'
chat+='data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1765800000,"model":"bench-model","choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":31,"total_tokens":1231}}'$'\n\n'
chat+='data: [DONE]'$'\n\n'

anthropic=""
event() { anthropic+="event: $1"$'\n'"data: $2"$'\n\n'; }
event message_start '{"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1200,"output_tokens":1}}}'
event content_block_start '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'
for w in "${words[@]}"; do
  event content_block_delta "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"$w\"}}"
done
event content_block_stop '{"type":"content_block_stop","index":0}'
event content_block_start '{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_bench01","name":"Read","input":{}}}'
for f in "${fragments[@]}"; do
  event content_block_delta "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"$f\"}}"
done
event content_block_stop '{"type":"content_block_stop","index":1}'
event message_delta '{"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":31}}'
event message_stop '{"type":"message_stop"}'

nginx_port=18080
nginx_conf "$work/nginx" "$nginx_port" 2 "$chat" "$anthropic"
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> /dev/null &
nginx_pid=$!
pids+=("$nginx_pid")
upstream="http://127.0.0.1:$nginx_port"
wait_http "$upstream/v1/messages" "$nginx_pid" || { echo "nginx did not start" >&2; exit 1; }

# ---- The proxies: claude-code translated, pi passed through ------------------------------------
write_request
providers_file "$work/model_providers.json" "$upstream" 0 bench-chat bench-anthropic
declare -A proxy_pids
start_proxy "$bin" "$work/model_providers.json" proxy
proxy_pids[main]=$proxy_pid
pids+=("$proxy_pid")
url[direct]="$upstream/v1/messages"
url[pass]="$proxy_url/pi/v1/messages"
url[translated]="$proxy_url/claude/v1/messages"
targets=(direct pass translated)
if [[ -n $other_bin ]]; then
  start_proxy "$other_bin" "$work/model_providers.json" other
  proxy_pids[other]=$proxy_pid
  pids+=("$proxy_pid")
  url[other-pass]="$proxy_url/pi/v1/messages"
  url[other-translated]="$proxy_url/claude/v1/messages"
  targets+=(other-pass other-translated)
fi

if [[ -x $ccr_dir/node_modules/.bin/ccr ]]; then
  if start_ccr "$upstream/v1/chat/completions"; then
    url[ccr]="$ccr/v1/messages"
    targets+=(ccr)
  else
    echo "claude-code-router did not start: its figures are skipped" >&2
  fi
else
  echo "claude-code-router $ccr_version not available: its figures are skipped" >&2
fi

# Each target must answer a well-formed stream with the tool call before it is loaded.
for t in "${targets[@]}"; do
  post_once "${url[$t]}" "$work/$t.body"
  if ! grep -q 'event: message_stop' "$work/$t.body" || ! grep -q '"input_json_delta"' "$work/$t.body" ||
    ! grep -q '"tool_use"' "$work/$t.body"; then
    echo "$t does not answer a complete event stream with the tool call:" >&2
    head -c 800 "$work/$t.body" >&2
    exit 1
  fi
done

pid_of() {  # the process a target's CPU time is counted on
  case $1 in
    pass | translated) echo "${proxy_pids[main]}" ;;
    other-*) echo "${proxy_pids[other]}" ;;
    ccr) echo "${ccr_pid:-}" ;;
  esac
}
# Upstream connections a process holds, sampled in the middle of a run.
upstream_connections() {  # pid
  ss -Htnp state established "( dport = :$nginx_port )" 2>/dev/null | grep -c "pid=$1," || true
}

echo "load before: $(load_average)"
declare -A connections
for r in $(seq "$rounds"); do
  for t in "${targets[@]}"; do
    [[ $t == ccr ]] && ensure_ccr
    pid=$(pid_of "$t")
    if [[ -n $pid && $r == 1 && $t != ccr ]]; then
      (sleep 2; upstream_connections "$pid" > "$work/conn-$t.txt") &
    fi
    load_round "$t" 16 4 "$r" "$pid"
    wait_connections=$(cat "$work/conn-$t.txt" 2>/dev/null || echo "?")
    connections[$t]=$wait_connections
  done
done
echo "load after wrk: $(load_average)"
[[ -n $ccr ]] && echo "claude-code-router restarts after ending on its own: $ccr_restarts"

declare -A rps16
printf '%-17s %12s %14s %12s\n' target "req/s c=16" "p50 ms c=16" "upstream conns"
for t in "${targets[@]}"; do
  rps16[$t]=$(rps "$t" 16)
  printf '%-17s %12s %14s %12s\n' "$t" "${rps16[$t]}" "$(p50 "$t" 16)" "${connections[$t]:-}"
done

ttfb_targets=(direct pass translated)
[[ -n $other_bin ]] && ttfb_targets+=(other-pass other-translated)
ttfb_batches "$ttfb_requests" "${ttfb_targets[@]}"
declare -A ttfb
for t in "${ttfb_targets[@]}"; do ttfb[$t]=$(ttfb_median "$t"); done
echo "ttfb median ms (curl, kept-alive): $(for t in "${ttfb_targets[@]}"; do printf '%s %s  ' "$t" "${ttfb[$t]}"; done)"

setup="tool-call stream, netns, nginx x2, wrk -t4"
if [[ -n $other_bin ]]; then
  tr=$(ratio "${rps16[translated]}" "${rps16[other-translated]}")
  row "proxy, $setup, translated vs the second build, c=16" "${rps16[translated]} req/s" \
    "second build ${rps16[other-translated]} req/s" "$tr" ">= 1.00" "$(at_least "$tr" 1)"
fi
pd=$(ratio "${rps16[pass]}" "${rps16[direct]}")
row "proxy, $setup, pass-through, c=16" "${rps16[pass]} req/s" \
  "nginx direct ${rps16[direct]} req/s" "$pd" ">= 0.50" "$(at_least "$pd" 0.5)"
pc=$(cpu_per_1000 translated)
if [[ -n $ccr ]]; then
  tc=$(ratio "${rps16[translated]}" "${rps16[ccr]}")
  row "proxy, $setup, translated stream, c=16" "${rps16[translated]} req/s" \
    "claude-code-router $ccr_version ${rps16[ccr]} req/s" "$tc" ">= 30" "$(at_least "$tc" 30)"
  cc=$(cpu_per_1000 ccr)
  row "proxy, $setup, CPU per 1,000 translated requests" "$pc CPU s" \
    "claude-code-router $ccr_version $cc CPU s" "$(ratio "$pc" "$cc")" "<= 0.1 CPU s" \
    "$(at_most "$pc" 0.1)"
else
  row "proxy, $setup, CPU per 1,000 translated requests" "$pc CPU s" \
    "none (claude-code-router skipped)" "0" "<= 0.1 CPU s" "$(at_most "$pc" 0.1)"
fi
for t in pass translated; do
  a=$(added "${ttfb[$t]}" "${ttfb[direct]}")
  row "proxy, $setup, added time to first byte, c=1, $t" "+$a ms (${ttfb[$t]} ms)" \
    "nginx direct ${ttfb[direct]} ms" "$(ratio "${ttfb[$t]}" "${ttfb[direct]}")" "<= +0.15 ms" \
    "$(at_most "$a" 0.15)"
done
rss=$(peak_rss_mb "${proxy_pids[main]}")
if [[ -n $other_bin ]]; then
  other_rss=$(peak_rss_mb "${proxy_pids[other]}")
  row "proxy, $setup, peak RSS under load" "$rss MB" "second build $other_rss MB" \
    "$(ratio "$rss" "$other_rss")" "<= 30 MB" "$(at_most "$rss" 30)"
else
  row "proxy, $setup, peak RSS under load" "$rss MB" "none" "0" "<= 30 MB" "$(at_most "$rss" 30)"
fi
if [[ -n $other_bin ]]; then
  echo "second build: CPU per 1,000 translated requests $(cpu_per_1000 other-translated) s," \
    "pass-through $(cpu_per_1000 other-pass) s; first build pass-through $(cpu_per_1000 pass) s"
fi
echo "load at end: $(load_average)"
