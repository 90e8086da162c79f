#!/usr/bin/env bash
# Startup to first paint and resident memory of the launcher against a bare WebKitGTK window of
# the same size. Builds the release preset, runs both programs under a private session bus (and
# Xvfb when there is no display): whole-process wall time with hyperfine, then first paint with
# the two programs alternating run by run, from the figures that the preloaded first-paint shim
# writes once the page has started and rendered. First paint is the page's own
# first-contentful-paint entry, the same event on both sides: the bare page's heading, the
# launcher's splash (which its start document carries, so it paints before the interface's modules
# have run); "started" is when the launcher's interface has taken the splash over (for the bare
# page, the end of loading), plus two rendered frames. The first-paint ratio is the median of the
# run-by-run ratios (20 pairs by default).
# Then the first frame: a screenshot series of the launcher's window (frame_series.c) from the
# moment it is mapped until the page has started, three times; a light frame (more than half its
# pixels light) fails the benchmark. The frames are kept in build/bench-startup/frames.
# Between the two, the web process's memory at rest at the sign-in screen against the bare page's,
# in CV_BENCH_MEMORY_RUNS alternating pairs (5 by default).
# Both sides paint the same way (see below), and every report says how it painted.
#   bash bench/startup/run.sh [runs]
#   taskset -c 0-2 bash bench/startup/run.sh [runs]   # on 3 cores, the X server's included
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
runs=${1:-20}

if [ -z "${DISPLAY:-}" ] && [ -z "${CV_BENCH_UNDER_XVFB:-}" ]; then
  exec env CV_BENCH_UNDER_XVFB=1 xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi

cd "$root"
launcher_flag=()
command -v ccache >/dev/null && launcher_flag=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset release "${launcher_flag[@]}" >/dev/null
cmake --build build/release --target corvesta-launcher -j4 >/dev/null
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

# The backend is a closed loopback port: the launcher's start contacts nothing outside this machine.
common=(env -i "PATH=$PATH" "HOME=$work/home" "XDG_RUNTIME_DIR=$work/run" "DISPLAY=$DISPLAY"
        "DBUS_SESSION_BUS_ADDRESS=$bus_address" "NO_AT_BRIDGE=1" "LD_PRELOAD=$work/first_paint_shim.so"
        "CORVESTA_LAUNCHER_BACKEND_URL=http://127.0.0.1:9")
[ -n "${XAUTHORITY:-}" ] && common+=("XAUTHORITY=$XAUTHORITY")

# Both sides paint the same way. The launcher chooses for itself: on the CPU where the machine has
# no GPU render device it may open, WebKit's own (GPU) painting where it has one; the bare window is
# given the same. WEBKIT_SKIA_ENABLE_CPU_RENDERING set for the benchmark reaches both sides as is.
bare_paint=()
if [ -n "${WEBKIT_SKIA_ENABLE_CPU_RENDERING+set}" ]; then
  common+=("WEBKIT_SKIA_ENABLE_CPU_RENDERING=$WEBKIT_SKIA_ENABLE_CPU_RENDERING")
else
  render_device=""
  for f in /dev/dri/renderD*; do [ -r "$f" ] && [ -w "$f" ] && render_device=$f; done
  [ -z "$render_device" ] && bare_paint=("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1")
fi

launcher_cmd="${common[*]} CV_BENCH_REPORT=$work/wall.jsonl $launcher"
bare_cmd="${common[*]} ${bare_paint[*]} CV_BENCH_REPORT=$work/wall.jsonl $work/bare-webview"

# Whole-process wall time of each (hyperfine runs one program's runs, then the other's).
hyperfine --warmup 2 --runs "$runs" --export-json "$work/hyperfine.json" \
  -n corvesta-launcher "$launcher_cmd" -n bare-webkitgtk "$bare_cmd"

# First paint side by side: the two programs alternate run by run, so that whatever else the
# machine does weighs on both alike; these reports make the figures and the ratio below.
for _ in $(seq "$runs"); do
  "${common[@]}" "CV_BENCH_REPORT=$work/launcher.jsonl" "$launcher" >/dev/null 2>&1 || true
  "${common[@]}" "${bare_paint[@]}" "CV_BENCH_REPORT=$work/bare.jsonl" "$work/bare-webview" >/dev/null 2>&1 || true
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

# The target: the launcher's first paint (its dark splash) within 1.05x of the bare window's,
# as the median of the run-by-run ratios.
python3 - "$work/launcher.jsonl" "$work/bare.jsonl" <<'PY'
import json, statistics, sys
def fps(path):
    out = []
    for line in open(path):
        v = json.loads(line).get("first_paint_ms")
        out.append(v)
    return out
l, b = fps(sys.argv[1]), fps(sys.argv[2])
def painting(path):
    names = {None: "WebKit's own (GPU)", "0": "WebKit's own (GPU)"}
    return {names.get(json.loads(line).get("cpu_painting"), "CPU") for line in open(path)}
lp, bp = painting(sys.argv[1]), painting(sys.argv[2])
print(f"painting: launcher {', '.join(sorted(lp))}; bare {', '.join(sorted(bp))}")
if lp != bp or len(lp) != 1:
    print("painting differs between the two sides: the ratio compares unlike runs", file=sys.stderr)
    sys.exit(1)
pairs = [(x, y) for x, y in zip(l, b) if x is not None and y is not None]
if pairs:
    r = [x / y for x, y in pairs]
    print(f"first paint, {len(pairs)} pairs: launcher min {min(x for x, _ in pairs):.1f} ms median "
          f"{statistics.median(x for x, _ in pairs):.1f} ms; bare min {min(y for _, y in pairs):.1f} ms median "
          f"{statistics.median(y for _, y in pairs):.1f} ms")
    print("  ratio per run " + " ".join(f"{v:.2f}" for v in r))
    m = statistics.median(r)
    print(f"  paired median ratio {m:.2f}x (target <= 1.05x on a quiet machine): {'met' if m <= 1.05 else 'missed'}")
PY
echo "load: $(uptime)"

# The web process at rest at the sign-in screen: 8 s after the launcher's sign-in form is there (the
# bare page: 8 s after it started), the two programs alternating run by run. Resident memory of the
# web process alone (the network process is left out), with its anonymous part beside it.
mem_runs=${CV_BENCH_MEMORY_RUNS:-5}
for _ in $(seq "$mem_runs"); do
  "${common[@]}" "CV_BENCH_REPORT=$work/launcher.mem.jsonl" CV_BENCH_SETTLE_MS=8000 \
    'CV_BENCH_SETTLE_SELECTOR="#lf-login"' "$launcher" >/dev/null 2>&1 || true
  "${common[@]}" "${bare_paint[@]}" "CV_BENCH_REPORT=$work/bare.mem.jsonl" CV_BENCH_SETTLE_MS=8000 "$work/bare-webview" >/dev/null 2>&1 || true
done
python3 - "$work/launcher.mem.jsonl" "$work/bare.mem.jsonl" <<'PY'
import json, statistics, sys
def runs(path):
    try:
        return [json.loads(line) for line in open(path)]
    except OSError:
        return []
l, b = runs(sys.argv[1]), runs(sys.argv[2])
pairs = [(x, y) for x, y in zip(l, b) if x.get("web_rss_kib") and y.get("web_rss_kib")]
if not pairs:
    print("web process at sign-in: no figures")
    sys.exit(0)
mib = lambda v: v / 1024
for x, y in pairs:
    print(f"web process at sign-in: launcher {mib(x['web_rss_kib']):6.1f} MiB (anonymous {mib(x['web_anon_kib']):6.1f})"
          f"  bare {mib(y['web_rss_kib']):6.1f} MiB (anonymous {mib(y['web_anon_kib']):6.1f})"
          f"  ratio {x['web_rss_kib'] / y['web_rss_kib']:.3f}")
m = statistics.median(x["web_rss_kib"] / y["web_rss_kib"] for x, y in pairs)
print(f"  web process at sign-in, {len(pairs)} pairs: launcher median {mib(statistics.median(x['web_rss_kib'] for x, _ in pairs)):.1f} MiB,"
      f" bare median {mib(statistics.median(y['web_rss_kib'] for _, y in pairs)):.1f} MiB;"
      f" paired median ratio {m:.3f}x (target <= 1.2x): {'met' if m <= 1.2 else 'missed'}")
PY

# The first frame, from screenshots of the launcher's window.
# shellcheck disable=SC2046
cc -O2 -o "$work/frame-series" "$here/frame_series.c" $(pkg-config --cflags --libs x11)
frames_dir="$root/build/bench-startup/frames"
rm -rf "$frames_dir"
light_total=0
for k in 1 2 3; do
  run_dir="$frames_dir/run-$k"
  mkdir -p "$run_dir"
  "$work/frame-series" 0 "$run_dir" > "$run_dir/series.txt" &
  series_pid=$!
  for _ in $(seq 1 200); do grep -q '^watching' "$run_dir/series.txt" && break; sleep 0.05; done
  "${common[@]}" "CV_BENCH_REPORT=$work/frames.jsonl" "$launcher" >/dev/null 2>&1 || true
  wait "$series_pid" || true
  read -r frames light first < <(awk '$1 == "frame" { n++; if ($5 > 0.5) l++; if (!f) f = $4 } END { print n + 0, l + 0, f }' "$run_dir/series.txt")
  echo "screenshot series $k: $frames frames from the window's mapping to the started page, $light light, first $first ($run_dir)"
  light_total=$((light_total + light))
done
if [ "$light_total" -gt 0 ]; then
  echo "first frame: light frames seen" >&2
  exit 1
fi
echo "first frame: dark in every screenshot"
