#!/usr/bin/env bash
# The page under a 16,000-line agent reply (bench/ui.mjs): Debian's Chromium through the test
# bridge of the built binary, one ROW line per case with the empty chat's figure beside it.
# Runs in a private network namespace when it can (root), so the LAN API's 8787 is its own.
# Usage: bench/ui.sh [bin folder] (default build/release/bin, else build/test/bin).
# QUILLTAP_BENCH_WIDTH / QUILLTAP_BENCH_HEIGHT set the window (900x670). Not a pass/fail test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-}
if [[ -z $bin ]]; then
  bin=$root/build/release/bin
  [[ -x $bin/quilltap ]] || bin=$root/build/test/bin
fi
export QUILLTAP_BINARY=$bin/quilltap QUILLTAP_UI_DIR=$root/ui
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
echo "binary $QUILLTAP_BINARY"
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
  exec unshare --net -- /bin/sh -c "ip link set lo up && exec node '$root/bench/ui.mjs'"
fi
exec node "$root/bench/ui.mjs"
