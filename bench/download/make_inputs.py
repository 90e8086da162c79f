#!/usr/bin/env python3
"""Writes the client inputs for one server origin: the command-shell request line, the curl
config, the aria2c input list and the sha256sum list."""
import json
import os
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: make_inputs.py DATA_DIR ORIGIN OUT_DIR")
    data, origin, out = sys.argv[1:]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(data, "files.json")) as f:
        files = json.load(f)
    entries = []
    for e in files:
        sha = e["sha256Hex"]
        url = f"{origin}/blobs/{sha[:2]}/{sha[2:]}.blob"
        entries.append({**e, "url": url, "scope": "client"})
    runtime = {
        "buildId": 1, "slug": "bench", "versionLabel": "1", "mcVersion": "1.20.1", "loader": "forge",
        "loaderVersion": "47", "javaMajor": 17, "versionJson": {}, "jreBundle": {"perOs": {}},
        "manifestUrl": "/m",
    }
    manifest = {"buildId": 1, "files": entries}
    with open(os.path.join(out, "request.jsonl"), "w") as f:
        f.write(json.dumps({"id": 1, "cmd": "download_build_v2", "args": {"runtime": runtime, "manifest": manifest}}))
        f.write("\n")
    with open(os.path.join(out, "curl.cfg"), "w") as f:
        for e in entries:
            f.write(f'url = "{e["url"]}"\noutput = "{e["path"]}"\n')
    with open(os.path.join(out, "aria2.txt"), "w") as f:
        for e in entries:
            f.write(f'{e["url"]}\n  out={e["path"]}\n')
    with open(os.path.join(out, "sums.txt"), "w") as f:
        for e in entries:
            f.write(f'{e["sha256Hex"]}  {e["path"]}\n')


if __name__ == "__main__":
    main()
