#!/usr/bin/env bash
# Soak: the real launcher window on the demo network with the test game printing 50 lines a
# second, resident memory of the launcher and of its web process sampled at a fixed interval.
# The window starts signed out: the web process is read at the sign-in screen at rest, then the
# player signs in through the form and starts the game from the catalog.
# Targets after the first 2 minutes: the launcher process grows at most 2 MiB, the web process less
# than 50 MB, and the web process after 15 minutes is at most 50 MB above what it held at the
# sign-in screen.
#   bash bench/soak/run.sh [minutes=20] [sample-seconds=60]
# Uses the test build (build/bin, build/tests, build/testgame); BUILD_DIR picks another one
# (build/demo is the release build with the harness shim).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ -z "${DISPLAY:-}" ] && [ -z "${CV_BENCH_UNDER_XVFB:-}" ]; then
  exec env CV_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

build=${BUILD_DIR:-$root/build}
if [ -z "${BUILD_DIR:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake --preset dev -S "$root" >/dev/null
  cmake --build "$build" --target corvesta-launcher fakenet cv_window_harness_shim testgame >/dev/null
fi
exec python3 "$here/soak.py" --root "$root" --build "$build" --minutes "${1:-20}" --interval "${2:-60}"
