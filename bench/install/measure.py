#!/usr/bin/env python3
"""The install benchmark's measurements for one generated build (see run.sh)."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from paired import arguments, cores, paired, printed_ms, wall  # noqa: E402


def main():
    a = arguments("bin", "data", "work")
    runs = a.runs
    files = json.load(open(os.path.join(a.data, "files.json")))
    work = a.work
    os.makedirs(work, exist_ok=True)

    # The launcher's cache layout (<2 hex>/<62 hex>), sharing the generated blobs, inside a home.
    home = os.path.join(work, "home")
    cache = os.path.join(home, ".local/share/Corvesta/cache/blobs")
    for e in files:
        sha = e["sha256Hex"]
        dst = os.path.join(cache, sha[:2], sha[2:])
        if not os.path.exists(dst):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.link(os.path.join(a.data, "blobs", sha[:2], sha[2:] + ".blob"), dst)
    manifest = os.path.join(work, "manifest.json")
    entries = [{**e, "url": "/blobs/" + e["sha256Hex"], "scope": "client"} for e in files]
    json.dump({"buildId": 1, "files": entries}, open(manifest, "w"))
    blob_list = os.path.join(work, "blobs.txt")
    with open(blob_list, "w") as f:
        for e in files:
            f.write(os.path.join(cache, e["sha256Hex"][:2], e["sha256Hex"][2:]) + "\n")
    inst = os.path.join(work, "inst")
    game = os.path.join(inst, ".minecraft")
    copy = os.path.join(work, "copy")
    tool = os.path.join(a.bin, "bench-install")
    total = sum(e["sizeBytes"] for e in files)
    print(f"\n### {len(files)} files, {total / 1e9:.2f} GB")

    def clean():
        shutil.rmtree(inst, ignore_errors=True)
        shutil.rmtree(copy, ignore_errors=True)

    # Both sides read the blobs from the page cache.
    wall(["xargs", "-a", blob_list, "cat"])
    n = cores()
    # The floor: openssl's own SHA-256 (the processor's hash instructions where it has them) on
    # every processor this benchmark may use.
    openssl = lambda: wall(["xargs", "-a", blob_list, "-P", n, "-n", max(1, len(files) // (8 * n)),
                            "openssl", "dgst", "-sha256"])
    # Timed inside a new process, as a running launcher places a build whose manifest it has read:
    # nothing of this process has checked a blob before. The whole command (start, manifest read,
    # exit) is printed beside.
    paired(f"first placement in a new process (placement, pruning and record, timed inside it), every blob hashed, "
           f"vs {n}-way openssl dgst -sha256 of the blobs",
           lambda: printed_ms([tool, "place", game, cache, manifest]), openssl, runs, prepare=clean, target=1.0)
    paired("placement when this process has checked every blob (in-process) vs cp -al of the blob tree",
           lambda: printed_ms([tool, "checked", game, cache, manifest]),
           lambda: wall(["cp", "-al", cache, copy]),
           runs, prepare=clean, target=1.0)
    clean()
    wall([tool, "place", game, cache, manifest])
    find_game = ["find", game, "-printf", "%p %s %T@\\n"]
    # The player's relaunch: a new process places the build over the folder it placed before.
    paired("no-change placement in a new process (the relaunch: placement, pruning and record) vs find over the game folder",
           lambda: printed_ms([tool, "place", game, cache, manifest]),
           lambda: wall(find_game),
           runs, target=1.5)
    paired("no-change placement again in the same process vs find over the game folder",
           lambda: printed_ms([tool, "again", game, cache, manifest]),
           lambda: wall(find_game),
           runs)

    # The warm download stage inside a running command shell, from request to answer.
    request = {"id": 2, "cmd": "download_build_v2", "args": {
        "runtime": {"buildId": 1, "slug": "bench", "versionLabel": "1", "mcVersion": "1.20.1", "loader": "forge",
                    "loaderVersion": "47", "javaMajor": 17, "versionJson": {}, "jreBundle": {"perOs": {}},
                    "manifestUrl": "/m"},
        "manifest": {"buildId": 1, "files": [{**e, "url": "http://127.0.0.1:9/blobs/" + e["sha256Hex"]}
                                             for e in entries]}}}
    line = (json.dumps(request) + "\n").encode()
    env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
           "CORVESTA_LAUNCHER_BACKEND_URL": "http://127.0.0.1:9"}

    def shell_stage():
        p = subprocess.Popen([os.path.join(a.bin, "command-shell")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, env=env)
        p.stdin.write(b'{"id":1,"cmd":"get_backend_url","args":{}}\n')
        p.stdin.flush()
        answer(p, 1)
        t0 = time.perf_counter()
        p.stdin.write(line)
        p.stdin.flush()
        got = answer(p, 2)
        t = time.perf_counter() - t0
        p.stdin.close()
        p.wait()
        if got.get("ok", "missing") is not None:
            raise SystemExit(f"bench: download_build_v2 answered {got}")
        return t

    find_cache = lambda: wall(["find", cache, "-printf", "%p %s %T@\\n"])
    # The stage as the launch runs it once the manifest is read (timed inside a new process).
    paired("warm no-change download stage (in-process, the manifest already read) vs find over the cache",
           lambda: printed_ms([tool, "stage", game, cache, manifest], env=env), find_cache, runs, target=1.0)
    # The same stage driven through the command shell: the 2 MB JSON request is parsed and read
    # first (the interface never sends it; the launch reads the manifest from the backend).
    paired("warm no-change download_build_v2 in a running command shell, request to answer, vs find over the cache",
           shell_stage, find_cache, runs)

    # System calls per command, as strace counts them.
    if shutil.which("strace"):
        def calls(cmd):
            out = os.path.join(work, "strace.txt")
            subprocess.run(["strace", "-f", "-c", "-o", out, *cmd], stdout=subprocess.DEVNULL, check=True)
            counts = {}
            for row in open(out):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", row)
                if m:
                    counts[m[2]] = int(m[1])
            keep = ("newfstatat", "statx", "utimensat", "openat", "read", "linkat", "mkdirat", "getdents64", "futex")
            return ", ".join(f"{k} {counts[k]}" for k in keep if k in counts) + f"; all {sum(counts.values())}"
        clean()
        print(f"system calls, first placement: {calls([tool, 'place', game, cache, manifest])}")
        print(f"system calls, no-change placement in a new process: {calls([tool, 'place', game, cache, manifest])}")
        print(f"system calls, find over the game folder (as timed): {calls(find_game)}")
        print(f"system calls, cp -al of the blob tree: {calls(['cp', '-al', cache, copy])}")
    clean()


def answer(p, want):
    for raw in p.stdout:
        msg = json.loads(raw)
        if msg.get("id") == want:
            return msg
    raise SystemExit("bench: the command shell ended without an answer")


if __name__ == "__main__":
    main()
