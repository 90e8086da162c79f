#!/usr/bin/env bash
# Install benchmark on generated builds (500, 2,000 and 8,000 files; BENCH_SIZES) with every blob
# in the cache, each figure beside a public reference, interleaved run by run (BENCH_RUNS, at
# least 5). The launcher's figures are timed inside its process, with the whole command (start,
# manifest read, exit) printed beside, since every reference is a whole command:
#   first placement into an empty game folder in a new process, every blob hashed on the way,
#     beside `openssl dgst -sha256` of the same blobs on every processor this benchmark may use;
#   placement into an empty game folder when this process has already checked every blob,
#     beside `cp -al` of the blob tree;
#   the relaunch: a no-change placement over a placed folder in a new process, and the same
#     again in the same process, beside a `find` walk of the game folder that reads every
#     entry's size and time (one stat each);
#   the warm no-change download stage as a launch runs it once the manifest is read, timed
#     inside the process, beside a `find` walk of the cache; and the same stage through
#     `download_build_v2` in a running command shell, from request to answer (JSON included).
# System calls of a first placement, a no-change placement, the timed `find` and `cp -al` are
# counted with `strace -c`. The placement of blobs that a cold download has just fetched is
# measured by bench/download, which serves them. Run it under `taskset -c 0-2` for 3 processors
# (bench/run.sh runs both). Figures come from the release build. Work files: build/bench-install;
# the generated builds are shared with the download benchmark in build/bench-data (BENCH_DATA).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${BENCH_WORK:-$root/build/bench-install}
runs=${BENCH_RUNS:-7}
sizes=${BENCH_SIZES:-"500 2000 8000"}
mkdir -p "$work"

for tool in cp find openssl xargs python3; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh bench installs it)" >&2; exit 1; }
done

echo "== building (release preset)" >&2
launcher_flag=()
command -v ccache >/dev/null && launcher_flag=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake --preset release "${launcher_flag[@]}" -S "$root" >/dev/null
cmake --build "$root/build/release" -j4 --target bench-install command-shell >/dev/null
bin="$root/build/release/bin"

for n in $sizes; do
  echo "== build of $n files" >&2
  data="${BENCH_DATA:-$root/build/bench-data}/build-$n"
  python3 "$root/bench/download/gen_build.py" "$data" "$n"
  python3 "$here/measure.py" --bin "$bin" --data "$data" --work "$work/run-$n" --runs "$runs"
done
