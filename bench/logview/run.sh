#!/usr/bin/env bash
# Frame times of the game log screen in the real launcher window while the test game prints 1,000
# lines a second: following the log, and the paused log scrolled by a notch a frame; the catalog
# under the same output and the log at rest (2,000 rows) beside them. Median and 95th percentile
# of the gaps between animation frames.
# Target: following and scrolling at a median of at most 33 ms and a 95th percentile under 100 ms.
#   bash bench/logview/run.sh [seconds-per-phase=10]
# Uses the release build with the harness shim (cmake --preset demo: build/demo); BUILD_DIR picks
# another one.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ -z "${DISPLAY:-}" ] && [ -z "${CV_BENCH_UNDER_XVFB:-}" ]; then
  exec env CV_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

build=${BUILD_DIR:-$root/build/demo}
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --build "$build" --target corvesta-launcher fakenet cv_window_harness_shim testgame >/dev/null
fi
exec python3 "$here/frames.py" --root "$root" --build "$build" --seconds "${1:-10}"
