#!/usr/bin/env bash
# Runs every benchmark under bench/ (each folder's run.sh; BENCH_ONLY="install download" picks
# some) twice: on every processor, then pinned to three (`taskset -c 0-2`), the few cores of a
# player's machine or a CI runner.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for b in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$b")")
  if [ -n "${BENCH_ONLY:-}" ] && [[ " $BENCH_ONLY " != *" $name "* ]]; then continue; fi
  echo "== $name, $(nproc --all) processors"
  bash "$b"
  echo "== $name, 3 processors (taskset -c 0-2)"
  taskset -c 0-2 bash "$b"
done
