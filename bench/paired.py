"""Interleaved measurements for the benchmarks: the measured side and its reference run in turn,
run after run, so whatever else the machine does weighs on both alike; each run gives a ratio of
its own. Figures are minimum and median over the runs, with the machine's load beside them."""
import argparse
import os
import statistics
import subprocess
import time


def arguments(*paths):
    """The measuring script's options: each named path is required; --runs is at least 5."""
    ap = argparse.ArgumentParser()
    for name in paths:
        ap.add_argument(f"--{name}", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    a.runs = max(a.runs, 5)
    return a


def cores():
    """The processors this process may run on (fewer than the machine's under `taskset`)."""
    return len(os.sched_getaffinity(0))


def load():
    """The load averages as `uptime` gives them."""
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def wall(cmd, env=None, cwd=None):
    """Runs a shell command and answers its wall time in seconds; a failure stops the benchmark."""
    t0 = time.perf_counter()
    r = subprocess.run(cmd, shell=True, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    t = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit(f"bench: `{cmd}` failed ({r.returncode}): {r.stderr.decode(errors='replace')[-2000:]}")
    return t


def printed_ms(cmd, key="placement_ms", env=None):
    """Runs a command that prints "KEY MILLISECONDS"; answers those seconds and, beside them, the
    whole command's wall time (start, reading its inputs and exit included)."""
    t0 = time.perf_counter()
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True, env=env)
    whole = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit(f"bench: `{cmd}` failed ({r.returncode}): {r.stderr[-2000:]}")
    for line in r.stdout.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[1]) / 1000, whole
    raise SystemExit(f"bench: `{cmd}` printed no {key}")


def paired(title, ours, ref, runs, prepare=None, target=None):
    """Runs prepare, ours, prepare, ref, `runs` times; prints and answers the figures. Where ours
    answers a pair (timed inside the process, the whole command; see printed_ms), the whole
    command's figure is printed beside: the references are whole commands."""
    a, b, whole = [], [], []
    before = load()
    for _ in range(runs):
        if prepare:
            prepare()
        got = ours()
        if isinstance(got, tuple):
            got, w = got
            whole.append(w)
        a.append(got)
        if prepare:
            prepare()
        b.append(ref())
    ratios = [x / y for x, y in zip(a, b)]
    med = statistics.median(a) / statistics.median(b)
    ms = lambda v: f"{v * 1000:.1f}"
    print(f"{title} ({cores()} processors)")
    print(f"  ours      min {ms(min(a))} ms  median {ms(statistics.median(a))} ms  runs {' '.join(ms(x) for x in a)}")
    print(f"  reference min {ms(min(b))} ms  median {ms(statistics.median(b))} ms  runs {' '.join(ms(x) for x in b)}")
    verdict = "" if target is None else f"  (target <= {target}x: {'met' if med <= target else 'missed'})"
    print(f"  ratio per run {' '.join(f'{r:.2f}' for r in ratios)}; min {min(ratios):.2f}, "
          f"median {statistics.median(ratios):.2f}; ratio of medians {med:.2f}{verdict}")
    if whole:
        wr = [x / y for x, y in zip(whole, b)]
        print(f"  whole command min {ms(min(whole))} ms  median {ms(statistics.median(whole))} ms  "
              f"runs {' '.join(ms(x) for x in whole)}")
        print(f"  whole command ratio per run {' '.join(f'{r:.2f}' for r in wr)}; "
              f"ratio of medians {statistics.median(whole) / statistics.median(b):.2f}")
    print(f"  load before: {before}")
    print(f"  load after:  {load()}")
    return {"ours": a, "ref": b, "ratios": ratios, "ratio_of_medians": med, "whole": whole}
