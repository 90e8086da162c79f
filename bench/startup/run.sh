#!/usr/bin/env bash
# Startup to first paint and resident memory of the launcher against a bare WebKitGTK window of
# the same size. Builds the release preset, runs both programs under a private session bus (and
# Xvfb when there is no display): whole-process wall time with hyperfine, then first paint with
# the two programs alternating run by run, from the figures that the preloaded first-paint shim
# writes once the page has started and rendered. First paint is the page's own
# first-contentful-paint entry, the same event on both sides: the bare page's heading, the
# launcher's splash (which its start document carries, so it paints before the interface's modules
# have run); "started" is when the launcher's interface has taken the splash over (for the bare
# page, the end of loading), plus two rendered frames.
#   bash bench/startup/run.sh [runs]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-10}

if [ -z "${DISPLAY:-}" ] && [ -z "${CV_BENCH_UNDER_XVFB:-}" ]; then
  exec env CV_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

cd "$root"
cmake --preset release >/dev/null
cmake --build build/release --target corvesta-launcher -j"$(nproc)" >/dev/null
launcher="$root/build/release/bin/corvesta-launcher"

work=$(mktemp -d)
bus_pid=""
cleanup() {
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

flags=$(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
# shellcheck disable=SC2086
cc -O2 -shared -fPIC -o "$work/first_paint_shim.so" "$here/first_paint_shim.c" $flags
# shellcheck disable=SC2086
cc -O2 -o "$work/bare-webview" "$here/bare_webview.c" $flags

# A private bus and home, so that nothing of the desktop running the benchmark takes part.
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
cat > "$work/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:dir=$work</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=1 > "$work/bus.address" &
bus_pid=$!
for _ in $(seq 200); do [ -s "$work/bus.address" ] && break; sleep 0.05; done
bus_address=$(head -n1 "$work/bus.address")

common=(env -i "PATH=$PATH" "HOME=$work/home" "XDG_RUNTIME_DIR=$work/run" "DISPLAY=$DISPLAY"
        "DBUS_SESSION_BUS_ADDRESS=$bus_address" "NO_AT_BRIDGE=1" "LD_PRELOAD=$work/first_paint_shim.so")
[ -n "${XAUTHORITY:-}" ] && common+=("XAUTHORITY=$XAUTHORITY")

launcher_cmd="${common[*]} CV_BENCH_REPORT=$work/wall.jsonl $launcher"
bare_cmd="${common[*]} CV_BENCH_REPORT=$work/wall.jsonl $work/bare-webview"

# Whole-process wall time of each (hyperfine runs one program's runs, then the other's).
hyperfine --warmup 2 --runs "$runs" --export-json "$work/hyperfine.json" \
  -n corvesta-launcher "$launcher_cmd" -n bare-webkitgtk "$bare_cmd"

# First paint side by side: the two programs alternate run by run, so that whatever else the
# machine does weighs on both alike; these reports make the figures and the ratio below.
for _ in $(seq "$runs"); do
  "${common[@]}" "CV_BENCH_REPORT=$work/launcher.jsonl" "$launcher" >/dev/null 2>&1 || true
  "${common[@]}" "CV_BENCH_REPORT=$work/bare.jsonl" "$work/bare-webview" >/dev/null 2>&1 || true
done

# Peak resident memory of the program itself, as the kernel accounts it for the child.
for name in launcher bare; do
  if [ "$name" = launcher ]; then cmd=$launcher_cmd; else cmd=$bare_cmd; fi
  cmd=${cmd/wall.jsonl/$name.time.jsonl}
  # shellcheck disable=SC2086
  /usr/bin/time -v $cmd 2> "$work/$name.time" >/dev/null || true
done

summary() {
  local name=$1 file=$2 timefile=$3
  awk -v name="$name" -v maxrss="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$timefile")" '
    function figure(key,   at) {
      if (!match($0, "\"" key "\": [0-9.]+")) return -1
      at = index(substr($0, RSTART, RLENGTH), ": ")
      return substr($0, RSTART + at + 1, RLENGTH - at - 1) + 0
    }
    {
      fp = figure("first_paint_ms"); if (fp >= 0) { fps[++p] = fp; sfp += fp } else missing++
      n++; sld += figure("started_ms"); srss += figure("rss_kib"); swv += figure("webview_rss_kib")
    }
    END {
      if (n == 0) { printf "%-18s no report\n", name; exit }
      for (i = 2; i <= p; i++) for (j = i; j > 1 && fps[j - 1] > fps[j]; j--) { t = fps[j]; fps[j] = fps[j - 1]; fps[j - 1] = t }
      median = p % 2 ? fps[(p + 1) / 2] : (fps[p / 2] + fps[p / 2 + 1]) / 2
      printf "%-18s first paint %7.1f ms (in-process, mean of %d; median %.1f)  started %7.1f ms  RSS %6.1f MiB  + webview processes %6.1f MiB  peak RSS (time -v) %6.1f MiB\n",
        name, p ? sfp / p : 0, p, median, sld / n, srss / n / 1024, swv / n / 1024, maxrss / 1024
      if (missing) printf "%-18s %d runs ended without a first-contentful-paint entry\n", name, missing
    }' "$file"
}
echo
summary corvesta-launcher "$work/launcher.jsonl" "$work/launcher.time"
summary bare-webkitgtk "$work/bare.jsonl" "$work/bare.time"

# The target: the launcher's first paint (its dark splash) within 1.1x of the bare window's.
ratio() { awk 'match($0, /"first_paint_ms": [0-9.]+/) { s += substr($0, RSTART + 18, RLENGTH - 18); n++ } END { if (n) print s / n }' "$1"; }
l=$(ratio "$work/launcher.jsonl"); b=$(ratio "$work/bare.jsonl")
if [ -n "$l" ] && [ -n "$b" ]; then
  awk -v l="$l" -v b="$b" 'BEGIN { r = l / b; printf "first paint ratio %.2fx (target <= 1.10x): %s\n", r, r <= 1.1 ? "met" : "missed" }'
fi
