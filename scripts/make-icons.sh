#!/usr/bin/env bash
# Redraws icons/ (the packaging PNGs and the SVG) from the vector description in tools/icon-gen.
# Run when the mark changes, then commit the outputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
c++ -std=c++20 -O2 -o "$out/icon-gen" "$root/tools/icon-gen/main.cpp" $(pkg-config --cflags --libs cairo)
"$out/icon-gen" "$root/icons"
ls -l "$root/icons" "$root/icons/linux"
