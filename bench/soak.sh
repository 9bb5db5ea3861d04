#!/usr/bin/env bash
# A long day in 20 minutes: the program headless with a fake agent whose replies are 1 KB to
# 1 MiB, two LAN clients posting prompts into conversations of their own, polling each command
# to its end, checking the reply and deleting the conversation when done, the desktop doing the
# same through the test bridge (send_command, get_conversation, clear_terminal, archive,
# delete), and the model proxy under wrk load in front of nginx the whole time. Every minute:
# the program's RSS and the command table's kept text (its debug log line). Goals: no error
# reply, no stuck command, kept text under 1 MB and RSS within 50 MB of the start at the end.
# Runs in a private network namespace when it can (root), so 8787 is free.
# Usage: bench/soak.sh [bin folder]; QUILLTAP_SOAK_MINUTES (default 20); ASAN_OPTIONS is handed
# to the program (a sanitized build). Exits 1 on a missed goal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/release/bin}
minutes=${QUILLTAP_SOAK_MINUTES:-20}
declare -A url
source "$here/proxy_common.bash"
start_work
token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')

mkdir -p "$work/home/.quilltap" "$work/run" "$work/bin"
chmod 700 "$work/home/.quilltap" "$work/run"
# "size N ..." answers N bytes of x.
cat > "$work/bin/opencode" <<'AGENT'
#!/bin/sh
if [ "$1" = --version ]; then echo 1.4.2; exit 0; fi
for last; do :; done
set -- $last
head -c "$2" /dev/zero | tr '\0' x
AGENT
chmod 700 "$work/bin/opencode"

wrap=()
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then wrap=(unshare --net); fi

cat > "$work/one.sh" <<ONE
#!/usr/bin/env bash
set -euo pipefail
ip link set lo up 2>/dev/null || true
source "$here/proxy_common.bash"
work="$work"
pids=()
trap 'for p in "\${pids[@]}"; do kill "\$p" 2>/dev/null || true; done' EXIT

anthropic_sse=""
event() { anthropic_sse+="event: \$1"\$'\n'"data: \$2"\$'\n\n'; }
event message_start '{"type":"message_start","message":{"id":"msg_soak","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":1}}}'
event content_block_start '{"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}'
event content_block_delta '{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"soak"}}'
event content_block_stop '{"type":"content_block_stop","index":0}'
event message_stop '{"type":"message_stop"}'
nginx_port=\$(free_port)
nginx_conf "\$work/nginx" "\$nginx_port" 1 "unused" "\$anthropic_sse"
/usr/sbin/nginx -p "\$work/nginx" -c "\$work/nginx/nginx.conf" 2> /dev/null &
pids+=(\$!)
wait_http "http://127.0.0.1:\$nginx_port/v1/messages" "\${pids[-1]}"
proxy_port=\$(free_port)
providers_file "$work/home/.quilltap/model_providers.json" "http://127.0.0.1:\$nginx_port" "\$proxy_port"
chmod 600 "$work/home/.quilltap/model_providers.json"

env -i HOME="$work/home" PATH="$work/bin:/usr/bin:/bin" XDG_RUNTIME_DIR="$work/run" \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} QUILLTAP_LOG=info,quilltap_lib::services::command_table=debug \
  QUILLTAP_TEST_BRIDGE_TOKEN="$token" QUILLTAP_TEST_BRIDGE_PORT=0 "$bin/quilltap" --headless \
  2> "$work/log" &
app=\$!
pids+=(\$app)
port=""
for _ in \$(seq 3000); do
  port=\$(sed -n 's/.*test bridge listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/log")
  [[ -n \$port ]] && break
  sleep 0.01
done
for _ in \$(seq 3000); do
  curl -s -m 5 -X POST -H "Authorization: Bearer $token" "http://127.0.0.1:\$port/invoke/get_agents" \
    | grep -q '"installed":true' && break
  sleep 0.01
done
wait_http "http://127.0.0.1:\$proxy_port/health" "\$app" 30 || true
lan=\$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' \
  "$work/home/.quilltap/pairing.json")

write_request
post_once "http://127.0.0.1:\$proxy_port/claude/v1/messages" "\$work/proxy.body"
grep -q message_stop "\$work/proxy.body" || { echo "the proxy does not answer" >&2; exit 1; }
wrk -t 2 -c 8 -d "$((minutes * 60 + 30))s" -s "\$work/post.lua" \
  "http://127.0.0.1:\$proxy_port/claude/v1/messages" > "\$work/wrk.out" 2>&1 &
pids+=(\$!)

status=0
/usr/bin/python3 "$here/soak.py" "\$app" "$work/log" "\$lan" "\$port" "$token" "$minutes" || status=\$?
kill -INT "\${pids[-1]}" 2>/dev/null && sleep 2 || true
echo "proxy under load: \$(grep -E 'Requests/sec|requests in|Non-2xx|Socket errors' "\$work/wrk.out" | tr -s ' ' | tr '\n' ';')"
grep -E ' (ERROR|WARN) ' "$work/log" | grep -v 'agent process .* output is still open' | head -5 || true
exit \$status
ONE
chmod +x "$work/one.sh"
"${wrap[@]}" "$work/one.sh"
