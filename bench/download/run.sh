#!/usr/bin/env bash
# Download benchmark. A generated build of 2,000 files (about 1 GiB) is served over loopback,
# without and with 20 ms of added latency per request. Measured side by side with hyperfine:
#   cold:  download_build_v2 through command-shell into an empty blob cache, beside
#          `aria2c -j16` and `curl --parallel --parallel-max 64`, each followed by `sha256sum -c`;
#   warm:  the same download_build_v2 with every blob cached, beside `find -printf` over the cache;
#          command-shell started on empty input is timed too, so the re-run can be given without
#          the test shell's own start and exit (in the launcher the command runs in a live process).
# CPU time and peak memory of each cold run come from /usr/bin/time -v.
# Results: build/bench-download/*.json and the summary printed at the end.
#   BENCH_RUNS (default 3), BENCH_LATENCIES (default "0 20").
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-$root/build/bench-download}
runs=${BENCH_RUNS:-3}
latencies=${BENCH_LATENCIES:-"0 20"}
mkdir -p "$work"

for tool in hyperfine aria2c curl sha256sum /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "== building (release, no sanitizers)" >&2
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVESTA_SANITIZE=OFF \
  -DCORVESTA_BUILD_TESTS=OFF -DCORVESTA_BUILD_GUI=OFF >/dev/null
cmake --build "$root/build/bench" --target command-shell >/dev/null
shell="$root/build/bench/bin/command-shell"
# shellcheck disable=SC2046
c++ -O2 -std=c++20 "$here/bench_cdn.cpp" -o "$work/bench-cdn" $(pkg-config --cflags --libs cpp-httplib) -lpthread

echo "== generating the build" >&2
python3 "$here/gen_build.py" "$work/data"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

summary=()
for latency in $latencies; do
  "$work/bench-cdn" --dir "$work/data/blobs" --latency-ms "$latency" >"$work/port.$latency" &
  pids+=("$!")
  for _ in $(seq 1 600); do [ -s "$work/port.$latency" ] && break; sleep 0.1; done
  origin="http://127.0.0.1:$(cat "$work/port.$latency")"
  in="$work/in-$latency"
  python3 "$here/make_inputs.py" "$work/data" "$origin" "$in"
  home="$work/home-$latency"
  cache="$home/.local/share/Corvesta/cache/blobs"
  launcher="env -i PATH=$PATH HOME=$home XDG_DATA_HOME=$home/.local/share $shell < $in/request.jsonl 2>/dev/null | grep -q '\"ok\":null'"
  aria="aria2c -q -j16 --file-allocation=none --allow-overwrite=true --auto-file-renaming=false -d $work/out-aria2 -i $in/aria2.txt && cd $work/out-aria2 && sha256sum -c --quiet --strict $in/sums.txt"
  start_exit="env -i PATH=$PATH HOME=$home XDG_DATA_HOME=$home/.local/share $shell </dev/null >/dev/null 2>&1"
  curlc="mkdir -p $work/out-curl && cd $work/out-curl && curl -sS --fail --parallel --parallel-max 64 --create-dirs -K $in/curl.cfg && sha256sum -c --quiet --strict $in/sums.txt"

  echo "== cold, ${latency} ms latency" >&2
  hyperfine --runs "$runs" --export-json "$work/cold-$latency.json" \
    --prepare "rm -rf $home $work/out-aria2 $work/out-curl" \
    -n "download_build_v2" "$launcher" -n "aria2c -j16 + sha256sum" "$aria" -n "curl --parallel 64 + sha256sum" "$curlc"

  for name in launcher aria curlc; do
    rm -rf "$home" "$work/out-aria2" "$work/out-curl"
    /usr/bin/time -v -o "$work/time-$name-$latency.txt" bash -c "${!name}"
  done

  echo "== warm, ${latency} ms latency" >&2
  rm -rf "$home"
  bash -c "$launcher"
  hyperfine --warmup 1 --runs "$((runs * 3))" --export-json "$work/warm-$latency.json" \
    -n "download_build_v2 (all cached)" "$launcher" -n "find -printf over the cache" "find $cache -printf '%p %s %T@\n' >/dev/null" \
    -n "command-shell start and exit" "$start_exit"
  summary+=("$latency")
done

python3 - "$work" "${summary[@]}" <<'PY'
import json, re, sys
work, lat = sys.argv[1], sys.argv[2:]
def mean(path, i): return json.load(open(path))["results"][i]["mean"]
def tv(path):
    t = open(path).read()
    cpu = float(re.search(r"User time \(seconds\): ([\d.]+)", t)[1]) + float(re.search(r"System time \(seconds\): ([\d.]+)", t)[1])
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)[1]) / 1024
    return cpu, rss
for l in lat:
    c = [mean(f"{work}/cold-{l}.json", i) for i in range(3)]
    w = [mean(f"{work}/warm-{l}.json", i) for i in range(3)]
    print(f"latency {l} ms")
    for name, key, t in (("download_build_v2", "launcher", c[0]), ("aria2c -j16 + sha256sum -c", "aria", c[1]),
                         ("curl --parallel 64 + sha256sum -c", "curlc", c[2])):
        cpu, rss = tv(f"{work}/time-{key}-{l}.txt")
        print(f"  cold {name:36s} {t:7.2f} s  cpu {cpu:6.2f} s  peak {rss:7.1f} MiB")
    print(f"  cold ratio to the faster reference: {c[0] / min(c[1], c[2]):.2f}")
    print(f"  warm download_build_v2 {w[0] * 1000:7.1f} ms, find -printf {w[1] * 1000:7.1f} ms, ratio {w[0] / w[1]:.2f}")
    print(f"  warm without command-shell's own start and exit ({w[2] * 1000:.1f} ms): "
          f"{(w[0] - w[2]) * 1000:7.1f} ms, ratio {(w[0] - w[2]) / w[1]:.2f}")
PY
