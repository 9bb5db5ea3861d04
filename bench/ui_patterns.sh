#!/usr/bin/env bash
# The page under every way an agent prints a long reply (bench/ui_patterns.mjs), in Debian's
# Chromium and in WebKitGTK (the MiniBrowser through webkit2gtk-driver, on an Xvfb of its own),
# then the memory of the real window (bench/window_memory.mjs). One ROW line per figure.
# Runs in a private network namespace when it can (root), so the LAN API's 8787 is its own.
# Usage: bench/ui_patterns.sh [bin folder] [chromium|webkit|window ...] (default: all three).
# QUILLTAP_BENCH_PATTERNS runs only some patterns. Not a pass/fail test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [[ -z $bin || ! -d $bin ]]; then
  bin=$root/build/release/bin
  [[ -x $bin/quilltap ]] || bin=$root/build/test/bin
else
  shift
fi
parts=("$@")
((${#parts[@]})) || parts=(chromium webkit window)
export QUILLTAP_BINARY=$bin/quilltap QUILLTAP_UI_DIR=$root/ui
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
echo "binary $QUILLTAP_BINARY"
isolated=()
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
  isolated=(unshare --net -- /bin/sh -c 'ip link set lo up && exec "$0" "$@"')
fi
for part in "${parts[@]}"; do
  case $part in
    chromium)
      QUILLTAP_BENCH_ENGINE=chromium "${isolated[@]}" node "$root/bench/ui_patterns.mjs" ;;
    webkit)
      QUILLTAP_BENCH_ENGINE=webkit "${isolated[@]}" "$root/tests/desktop/with-x-server" \
        node "$root/bench/ui_patterns.mjs" ;;
    window)
      "${isolated[@]}" "$root/tests/desktop/with-x-server" node "$root/bench/window_memory.mjs" ;;
    *) echo "unknown part $part" >&2; exit 2 ;;
  esac
done
