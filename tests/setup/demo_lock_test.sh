#!/usr/bin/env bash
# scripts/demo.sh started while a demo runs: the second one says so, with the running demo's
# network address, and starts nothing; the running demo's network keeps answering.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/common.sh"
build=${CORVESTA_BUILD_DIR:?}

# A build folder of the demo's shape made of the test build's programs. The program in the
# window's place is the command shell, which runs until its standard input ends.
mkdir -p "$tmp/build/bin" "$tmp/build/testgame"
ln -s "$build/bin/fakenet" "$tmp/build/bin/fakenet"
ln -s "$build/bin/command-shell" "$tmp/build/bin/command-shell"
ln -s "$build/testgame/testgame.jar" "$tmp/build/testgame/testgame.jar"
mkfifo "$tmp/in" "$tmp/out"
demo() { BUILD_DIR=$tmp/build DEMO_PROGRAM=command-shell bash "$src/scripts/demo.sh"; }

demo < "$tmp/in" > "$tmp/out" 2> "$tmp/first.err" &
first=$!
exec 4> "$tmp/in" 3< "$tmp/out"
read -r started <&3 || fail "the first demo did not start: $(cat "$tmp/first.err")"
origin=$(echo "$started" | grep -o 'http://127.0.0.1:[0-9]*' || true)
[ -n "$origin" ] || fail "no address in: $started"

rc=0
second=$(demo < /dev/null 2>&1) || rc=$?
[ "$rc" = 1 ] || fail "the second demo: exit $rc"
expect_contains "second demo" "$second" "make demo: a demo is already running (demo network at $origin, sign in as demo / demo)"
! grep -q '^demo network at' <<<"$second" || fail "the second demo started a network: $second"
code=$(curl -s -o /dev/null -w '%{http_code}' "$origin/" || true)
[ "$code" != 000 ] || fail "the first demo's network at $origin stopped answering"

# Its standard input ends: the first demo ends, and with it its network.
exec 4>&-
wait "$first" || fail "the first demo ended with $?: $(cat "$tmp/first.err")"
exec 3<&-
finish
