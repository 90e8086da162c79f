#!/usr/bin/env python3
"""The download benchmark's measurements for one generated build served at ORIGIN (see run.sh)."""
import json
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from paired import arguments, cores, paired, printed_ms, wall  # noqa: E402


def main():
    a = arguments("shell", "bench_install", "data", "origin", "work")
    runs = a.runs
    inputs = os.path.join(a.work, "in")
    here = os.path.dirname(os.path.abspath(__file__))
    subprocess.run([sys.executable, os.path.join(here, "make_inputs.py"), a.data, a.origin, inputs], check=True)
    files = [l.split("  ", 1)[1].strip() for l in open(os.path.join(inputs, "sums.txt"))]
    home = os.path.join(a.work, "home")
    env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
           "CORVESTA_LAUNCHER_BACKEND_URL": a.origin}
    request = os.path.join(inputs, "request.jsonl")
    # The command shell reads the request and answers it; the answer must be a success.
    launcher = lambda: wall([a.shell], env=env, stdin=request, expect='"ok":null')
    # The reference reads every byte over the same loopback into /dev/null, then hashes the
    # same bytes on every core.
    null_cfg = os.path.join(inputs, "curl-null.cfg")
    with open(null_cfg, "w") as f:
        for line in open(os.path.join(inputs, "curl.cfg")):
            f.write('output = "/dev/null"\n' if line.startswith("output") else line)
    blob_list = os.path.join(inputs, "blobs.txt")
    with open(blob_list, "w") as f:
        for line in open(os.path.join(inputs, "curl.cfg")):
            if line.startswith("url"):
                path = line.split(a.origin, 1)[1].strip().rstrip('"')
                f.write(os.path.join(a.data, path.lstrip("/")) + "\n")
    n = cores()
    reference = lambda: (wall(["curl", "-sS", "--fail", "--parallel", "--parallel-max", 64, "-K", null_cfg]) +
                         wall(["xargs", "-a", blob_list, "-P", n, "-n", max(1, len(files) // (n * 8)),
                               "openssl", "dgst", "-sha256"]))
    total = sum(os.path.getsize(l.strip()) for l in open(blob_list))
    print(f"\n### {len(files)} files, {total / 1e9:.2f} GB, {a.origin} (nginx)")

    def cold():
        shutil.rmtree(home, ignore_errors=True)
        subprocess.run(["sync"], check=True)

    paired("cold verified install (download_build_v2, new process) vs curl into /dev/null + openssl dgst on every processor it may use",
           launcher, reference, runs, prepare=cold, target=1.0)

    # The placement a cold launch makes of the blobs it has just fetched (so this process has
    # checked every one as it arrived), timed inside the process, beside `cp -al` of a blob tree
    # that curl has just fetched the same way.
    manifest = os.path.join(inputs, "manifest.json")
    with open(request) as f:
        json.dump(json.loads(f.readline())["args"]["manifest"], open(manifest, "w"))
    game = os.path.join(a.work, "inst", ".minecraft")
    tree, copy = os.path.join(a.work, "tree"), os.path.join(a.work, "copy")
    tree_cfg = os.path.join(inputs, "curl-tree.cfg")
    with open(tree_cfg, "w") as f:
        for line in open(os.path.join(inputs, "curl.cfg")):
            if line.startswith("url"):
                sha = line.rsplit("/", 2)
                f.write(line + f'output = "{tree}/{sha[1]}/{sha[2].split(".")[0]}"\n')

    def cold_all():
        for d in (home, os.path.join(a.work, "inst"), tree, copy):
            shutil.rmtree(d, ignore_errors=True)
        subprocess.run(["sync"], check=True)

    def linked_tree():
        wall(["curl", "-sS", "--fail", "--create-dirs", "--parallel", "--parallel-max", 64, "-K", tree_cfg])
        return wall(["cp", "-al", tree, copy])

    paired("placement in a cold launch of the blobs it has just fetched (in-process) vs cp -al of a tree curl has just fetched",
           lambda: printed_ms([a.bench_install, "fetched", game, "-", manifest], env=env)[0], linked_tree, runs,
           prepare=cold_all, target=1.0)
    cold_all()

    cold()
    out = os.path.join(a.work, "time-v.txt")
    wall(["/usr/bin/time", "-v", "-o", out, a.shell], env=env, stdin=request, expect='"ok":null')
    t = open(out).read()
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", t)[1]) / 1024
    cpu = float(re.search(r"User time \(seconds\): ([\d.]+)", t)[1]) + float(
        re.search(r"System time \(seconds\): ([\d.]+)", t)[1])
    print(f"cold install peak resident memory {rss:.1f} MiB (target < 64 MiB), cpu {cpu:.2f} s, "
          f"{rss * 1024 / len(files):.2f} KiB per entry")
    shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
