#!/usr/bin/env bash
# Runs the suites again and again on a loaded machine and counts every test that fails even once.
# Not part of `make test`: a hunt takes long and loads the machine on purpose.
#
#   bash scripts/flake-hunt.sh [native-rounds] [window-and-browser-rounds]
#
# Each native round runs ctest at twice the cores with the window tests left out, while a second
# ctest of the same suite runs beside it as load; the window and browser rounds run beside a
# native ctest as load. Needs the test build (`make build`). Prints one line per failing test
# with how often it failed, and writes the logs to build/flake-hunt/.
set -uo pipefail
cd "$(dirname "$0")/.."

native_rounds=${1:-5}
window_rounds=${2:-3}
jobs=$(( $(nproc) * 2 ))
out=build/flake-hunt
rm -rf "$out"
mkdir -p "$out"

load_pid=
start_load() {  # the native suite over and over in a process group of its own
    setsid bash -c 'while :; do ctest --test-dir build -j"$(nproc)" -LE window; done' >"$out/load.log" 2>&1 &
    load_pid=$!
}
stop_load() {
    if [ -n "$load_pid" ]; then
        kill -- "-$load_pid" 2>/dev/null
        wait "$load_pid" 2>/dev/null
        load_pid=
    fi
}
trap stop_load EXIT

failed_tests() {  # the names ctest lists as failed in a log
    sed -n 's/^[[:space:]]*[0-9]\+ - \(.*\) (\(Failed\|Timeout\|SEGFAULT\|Subprocess aborted\|Exception\).*$/\1/p' "$1"
}

for round in $(seq 1 "$native_rounds"); do
    start_load
    ctest --test-dir build -j"$jobs" -LE window --output-on-failure >"$out/native-$round.log" 2>&1
    echo "native round $round: $(grep -m1 'tests passed' "$out/native-$round.log")"
    failed_tests "$out/native-$round.log" >>"$out/failures.txt"
    stop_load
done

for round in $(seq 1 "$window_rounds"); do
    start_load
    # xvfb-run -a picks its display without a lock: other runs on this machine wait for this one.
    flock /tmp/cv-xvfb.lock ctest --test-dir build -L window --output-on-failure >"$out/window-$round.log" 2>&1
    echo "window round $round: $(grep -m1 'tests passed' "$out/window-$round.log")"
    failed_tests "$out/window-$round.log" >>"$out/failures.txt"
    if npm --prefix ui run test:browser >"$out/browser-$round.log" 2>&1; then
        echo "browser round $round: passed"
    else
        echo "browser round $round: FAILED (see $out/browser-$round.log)"
        echo "browser suite" >>"$out/failures.txt"
    fi
    stop_load
done

echo "--- failures (count, test) ---"
sort "$out/failures.txt" | uniq -c | sort -rn
