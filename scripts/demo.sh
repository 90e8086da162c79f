#!/usr/bin/env bash
# `make demo`: the launcher against the "demo" fake network (tests/fixtures/demo), so the whole
# road (sign-in as demo / demo, catalog, install, the test game loading and running) can be tried
# by hand. The fake network ends with the launcher.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The player's build of the "demo" preset (release, the test agent shipped, the fakes beside it).
build=${BUILD_DIR:-$root/build/demo}
out=$build/demo
fixture=$root/tests/fixtures/demo

mkdir -p "$out"
bash "$fixture/serve.sh" "$out/net" "$build/testgame/testgame.jar" "$build/bin/fakenet" \
    > "$out/fakenet.out" 2> "$out/fakenet.err" &
fakenet_pid=$!
trap 'kill "$fakenet_pid" 2>/dev/null || true' EXIT
origin=""
for _ in $(seq 1 100); do
    origin=$(grep -o '"origin":"[^"]*"' "$out/fakenet.out" | head -n1 | cut -d'"' -f4 || true)
    [ -n "$origin" ] && break
    sleep 0.1
done
[ -n "$origin" ] || { echo "fakenet did not start: $(cat "$out/fakenet.err")" >&2; exit 1; }
echo "demo network at $origin (sign in as demo / demo)"

# The test game's own load road (testgame-road.txt): loader markers, load lines, the broker's
# token and ready signal, then it runs until it is stopped from the launcher.
export TESTGAME_SCRIPT=${TESTGAME_SCRIPT:-@$fixture/testgame-road.txt}
CORVESTA_LAUNCHER_BACKEND_URL=$origin "$build/bin/${DEMO_PROGRAM:-corvesta-launcher}" "$@"
