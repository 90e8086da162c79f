#!/usr/bin/env python3
"""Generates a benchmark build of N files (default 2,000): a tenth of them, at most 200, of
1-16 MiB, the rest of 4-256 KiB, sizes log-uniform with a fixed seed (2,000 files are about
1.2 GB), stored as blobs. The inputs of every client are written by make_inputs.py."""
import hashlib
import json
import math
import os
import random
import sys


def log_uniform(rng, lo, hi):
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: gen_build.py OUT_DIR [FILES]")
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 2000
    big = min(200, count // 10)
    blobs = os.path.join(out, "blobs")
    if os.path.exists(os.path.join(out, "files.json")):
        return  # already generated
    rng = random.Random(20240601)
    sizes = [log_uniform(rng, 4 << 10, 256 << 10) for _ in range(count - big)]
    sizes += [log_uniform(rng, 1 << 20, 16 << 20) for _ in range(big)]
    rng.shuffle(sizes)
    files = []
    for i, size in enumerate(sizes):
        data = rng.randbytes(size)
        sha = hashlib.sha256(data).hexdigest()
        folder = os.path.join(blobs, sha[:2])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, sha[2:] + ".blob"), "wb") as f:
            f.write(data)
        kind = "mods" if i % 10 else "resourcepacks"
        files.append({"path": f"{kind}/file{i:04d}.jar", "sha256Hex": sha, "sizeBytes": size})
    with open(os.path.join(out, "files.json"), "w") as f:
        json.dump(files, f)
    total = sum(sizes)
    print(f"generated {len(files)} files, {total / (1 << 30):.2f} GiB", file=sys.stderr)


if __name__ == "__main__":
    main()
