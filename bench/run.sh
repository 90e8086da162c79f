#!/usr/bin/env bash
# Runs every benchmark under bench/ (each folder's run.sh).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for b in "$here"/*/run.sh; do
  echo "== $(basename "$(dirname "$b")")"
  bash "$b"
done
