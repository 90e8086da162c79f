#!/usr/bin/env bash
# `make demo`: the launcher against the "demo" fake network (tests/fixtures/demo), so the whole
# road (sign-in as demo / demo, catalog, install, the test game loading and running) can be tried
# by hand. Builds the "demo" preset first (BUILD_DIR names a build made elsewhere, used as it is).
# The fake network ends with the launcher. One demo at a time: a second one says that the first is
# running instead of starting a network of its own, which would end at once (the launcher keeps to
# one window, so a second one only shows the first's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/demo}
out=$build/demo
fixture=$root/tests/fixtures/demo
origin_file=$out/origin

# Held by this script alone (each child closes it), for as long as the demo runs.
mkdir -p "$out"
exec 8>>"$out/.cv-demo.lock"
if ! flock -n 8; then
    running=$(cat "$origin_file" 2>/dev/null || true)
    echo "make demo: a demo is already running${running:+ (demo network at $running, sign in as demo / demo)}; use its window, or close it to start a new one" >&2
    exit 1
fi
rm -f "$origin_file"

if [ -z "${BUILD_DIR:-}" ]; then
    bash "$root/scripts/with-lock.sh" "$root/.cv-build.lock" "make demo" \
        bash -c 'cd "$1" && cmake --preset demo && cmake --build --preset demo -j"$2"' demo-build \
        "$root" "${JOBS:-$(nproc)}" 8>&-
fi

bash "$fixture/serve.sh" "$out/net" "$build/testgame/testgame.jar" "$build/bin/fakenet" \
    > "$out/fakenet.out" 2> "$out/fakenet.err" 8>&- &
fakenet_pid=$!
trap 'kill "$fakenet_pid" 2>/dev/null || true' EXIT
origin=""
for _ in $(seq 1 100); do
    origin=$(grep -o '"origin":"[^"]*"' "$out/fakenet.out" | head -n1 | cut -d'"' -f4 || true)
    [ -n "$origin" ] && break
    sleep 0.1
done
[ -n "$origin" ] || { echo "fakenet did not start: $(cat "$out/fakenet.err")" >&2; exit 1; }
echo "$origin" > "$origin_file"
echo "demo network at $origin (sign in as demo / demo)"

# The test game's own load road (testgame-road.txt): loader markers, load lines, the broker's
# token and ready signal, then it runs until it is stopped from the launcher.
export TESTGAME_SCRIPT=${TESTGAME_SCRIPT:-@$fixture/testgame-road.txt}
CORVESTA_LAUNCHER_BACKEND_URL=$origin "$build/bin/${DEMO_PROGRAM:-corvesta-launcher}" "$@" 8>&-
