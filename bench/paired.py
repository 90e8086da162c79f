"""Interleaved measurements for the benchmarks: the measured side and its reference run in turn,
run after run, so whatever else the machine does weighs on both alike; each run gives a ratio of
its own. Figures are minimum and median over the runs, with the machine's load beside them. Every measured
command starts from its argument list, never through a shell, and each run says how much of its
time its processes spent on a processor, so a run that went to waiting shows as such."""
import argparse
import os
import shlex
import statistics
import subprocess
import tempfile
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


class Timed(float):
    """A run's wall time in seconds, with the processor time its process tree spent (user and
    system, every thread and every child it waited for) as `cpu`."""

    def __new__(cls, seconds, cpu):
        t = super().__new__(cls, seconds)
        t.cpu = cpu
        return t

    def __add__(self, other):
        return Timed(float(self) + float(other), self.cpu + getattr(other, "cpu", 0.0))


def argv_of(cmd):
    """A command as an argument list: a text is split as a shell splits words, but no shell runs it
    (a shell in between cost the measured process its start: one figure moved fourfold)."""
    return shlex.split(cmd) if isinstance(cmd, str) else [str(x) for x in cmd]


def run(cmd, env=None, cwd=None, stdin=None, capture=True):
    """Starts the command from its argument list, waits for it, and answers (Timed, output,
    errors); standard input is the file named by `stdin` (else none); without `capture` the output
    goes to /dev/null. A failure stops the benchmark."""
    argv = argv_of(cmd)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            open(stdin or os.devnull, "rb") as inp, open(os.devnull, "wb") as null:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=inp, stdout=out if capture else null, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read().decode(errors="replace"), err.read().decode(errors="replace")
    if p.returncode != 0:
        raise SystemExit(f"bench: `{shlex.join(argv)}` failed ({p.returncode}): {stderr[-2000:]}")
    return Timed(t, usage.ru_utime + usage.ru_stime), stdout, stderr


def wall(cmd, env=None, cwd=None, stdin=None, expect=None):
    """Runs a command (see run) and answers its wall time (Timed); with `expect`, its output must
    hold that text."""
    t, out, _ = run(cmd, env=env, cwd=cwd, stdin=stdin, capture=expect is not None)
    if expect is not None and expect not in out:
        raise SystemExit(f"bench: `{shlex.join(argv_of(cmd))}` did not answer {expect!r}: {out[-2000:]}")
    return t


def printed_ms(cmd, key="placement_ms", env=None):
    """Runs a command that prints "KEY MILLISECONDS"; answers those seconds and, beside them, the
    whole command's wall time (start, reading its inputs and exit included)."""
    whole, out, _ = run(cmd, env=env)
    for line in out.splitlines():
        if line.startswith(key + " "):
            return float(line.split()[1]) / 1000, whole
    raise SystemExit(f"bench: `{shlex.join(argv_of(cmd))}` printed no {key}")


def busy(runs):
    """How much of each run's wall time its processes spent on a processor (processor time over
    wall time, so above 1 for work side by side): answers the per-run shares, or none where a run
    was not measured as a process."""
    shares = [t.cpu / t for t in runs if hasattr(t, "cpu") and t > 0]
    return shares if len(shares) == len(runs) else None


# A run whose processes were on a processor for less than this share of its wall time spent the
# rest waiting: the disk, a lock, a child, or the scheduler of a loaded machine.
WAITING_BELOW = 0.75


def waiting_note(name, runs):
    shares = busy(runs)
    if not shares:
        return None
    med = statistics.median(shares)
    line = f"  {name:<9} on a processor for {med:.2f}x its wall time (median; runs {' '.join(f'{x:.2f}' for x in shares)})"
    if med < WAITING_BELOW:
        line += f"; about {(1 - med) * 100:.0f}% of its time went to waiting (off-CPU), not to work"
    return line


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
    for line in (waiting_note("ours", whole or a), waiting_note("reference", b)):
        if line:
            print(line)
    if whole:
        wr = [x / y for x, y in zip(whole, b)]
        print(f"  whole command min {ms(min(whole))} ms  median {ms(statistics.median(whole))} ms  "
              f"runs {' '.join(ms(x) for x in whole)}")
        print(f"  whole command ratio per run {' '.join(f'{r:.2f}' for r in wr)}; "
              f"ratio of medians {statistics.median(whole) / statistics.median(b):.2f}")
    print(f"  load before: {before}")
    print(f"  load after:  {load()}")
    return {"ours": a, "ref": b, "ratios": ratios, "ratio_of_medians": med, "whole": whole}
