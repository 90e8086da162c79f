#!/usr/bin/env bash
# Install benchmark, on the 2,000-file build of the download benchmark with every blob cached:
#   first placement into an empty game folder, beside `cp -al` of the same blob tree;
#   a no-change re-run over the placed folder, beside a `find -printf` walk of it;
#   the file check of the placed build (its mods/*.jar), beside `sha256sum` over the same files.
# The tool's own start and exit is timed too: in the launcher these stages run in a live process,
# so the ratios are given with and without it.
# Results: build/bench-install/*.json and the ratios printed at the end.  BENCH_RUNS (default 10).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-$root/build/bench-install}
runs=${BENCH_RUNS:-10}
mkdir -p "$work"

for tool in hyperfine cp find python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

echo "== building (release, no sanitizers)" >&2
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVESTA_SANITIZE=OFF \
  -DCORVESTA_BUILD_TESTS=OFF -DCORVESTA_BUILD_GUI=OFF >/dev/null
cmake --build "$root/build/bench" -j3 --target bench-install >/dev/null
tool="$root/build/bench/bin/bench-install"

echo "== generating the build" >&2
data="$work/data"
python3 "$root/bench/download/gen_build.py" "$data"
# The launcher's cache layout (<2 hex>/<62 hex>), sharing the generated blobs.
cache="$work/cache"
if [ ! -d "$cache" ]; then
  python3 - "$data" "$cache" <<'PY'
import json, os, sys
data, cache = sys.argv[1:]
for e in json.load(open(os.path.join(data, "files.json"))):
    sha = e["sha256Hex"]
    os.makedirs(os.path.join(cache, sha[:2]), exist_ok=True)
    os.link(os.path.join(data, "blobs", sha[:2], sha[2:] + ".blob"), os.path.join(cache, sha[:2], sha[2:]))
PY
fi
files="$data/files.json"
# The build's manifest as the backend serves it (the tool reads it with the launcher's reader).
manifest="$work/manifest.json"
python3 - "$files" "$manifest" <<'PY'
import json, sys
files = json.load(open(sys.argv[1]))
for e in files:
    e["url"] = "/blobs/" + e["sha256Hex"]
    e["scope"] = "client"
json.dump({"buildId": 1, "files": files}, open(sys.argv[2], "w"))
PY
game="$work/inst/.minecraft"

echo "== the tool's own start and exit" >&2
hyperfine -N --runs "$runs" --warmup 2 --export-json "$work/start.json" -n "start and exit" "$tool start"

echo "== first placement" >&2
hyperfine --runs "$runs" --export-json "$work/first.json" \
  --prepare "rm -rf $work/inst $work/copy" \
  -n "placement" "$tool place $game $cache $manifest" \
  -n "cp -al" "cp -al $cache $work/copy"

echo "== no-change re-run" >&2
rm -rf "$work/inst"
"$tool" place "$game" "$cache" "$manifest"
hyperfine --runs "$runs" --warmup 2 --export-json "$work/rerun.json" \
  -n "re-run" "$tool place $game $cache $manifest" \
  -n "find -printf" "find $game -printf '%p %s %T@\n' >/dev/null"

echo "== file check" >&2
python3 - "$files" > "$work/check-list.txt" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1])):
    if e["path"].startswith("mods/") and e["path"].endswith(".jar"):
        print(e["path"])
PY
hyperfine --runs "$runs" --warmup 2 --export-json "$work/check.json" \
  -n "file check" "$tool verify $game $cache $manifest" \
  -n "sha256sum" "cd $game && xargs -a $work/check-list.txt sha256sum >/dev/null"

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
def means(name):
    r = json.load(open(os.path.join(work, name)))["results"]
    return [x["mean"] for x in r]
(s,) = means("start.json")
p, c = means("first.json")
r, f = means("rerun.json")
v, h = means("check.json")
print(f"the tool's own start and exit: {s*1000:.1f} ms")
for name, ours, ref, refname, target in (("first placement", p, c, "cp -al", 1.5), ("no-change re-run", r, f, "find walk", 2),
                                          ("file check", v, h, "sha256sum", 0.6)):
    print(f"{name} {ours*1000:.1f} ms vs {refname} {ref*1000:.1f} ms: {ours/ref:.2f}x; "
          f"without the start {(ours-s)*1000:.1f} ms: {(ours-s)/ref:.2f}x (target <= {target}x)")
PY
