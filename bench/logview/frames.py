"""Drives bench/logview/run.sh: frame times of the game log screen in the real launcher window while
the test game prints 1,000 lines a second, with the catalog behind it and the same log at rest as
references. A frame time is the gap between two requestAnimationFrame callbacks."""
import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from launcher_session import LauncherSession  # noqa: E402

LINES_PER_S = 1000
TARGET_MEDIAN_MS = 33
TARGET_P95_MS = 100
# One wheel notch's worth of scrolling per frame: up to the top, then back down short of the end,
# so the log stays paused all the while.
NOTCH_PX = 40

# Body of an async page function: frame gaps for `ms` milliseconds, scrolling the log when asked.
MEASURE_JS = """
const box = document.querySelector('[data-log]');
const gaps = [];
let dir = -1;
await new Promise((done) => {
  let last = 0;
  const until = performance.now() + %(ms)d;
  const step = (t) => {
    if (last) gaps.push(t - last);
    last = t;
    if (%(scroll)s && box) {
      if (box.scrollTop <= 0) dir = 1;
      else if (box.scrollHeight - box.scrollTop - box.clientHeight < 200) dir = -1;
      box.scrollTop += dir * %(notch)d;
    }
    if (t >= until) done(); else requestAnimationFrame(step);
  };
  requestAnimationFrame(step);
});
return { gaps, follow: document.querySelector('[data-follow]')?.dataset.follow ?? null, rows: box ? box.querySelectorAll('.line').length : 0 };
"""


def click_text(h, selector, text):
    """Clicks the first element matching `selector` whose text is `text`."""
    found = "[...document.querySelectorAll(%s)].find((e) => e.innerText.trim() === %s)" % (json.dumps(selector), json.dumps(text))
    if not h.wait_js(found, 60):
        raise RuntimeError(f"{selector} «{text}» did not show")
    h.eval(f"{found}.click(); return true;")


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def report(name, result, target):
    gaps = result["gaps"]
    med, p95 = statistics.median(gaps), percentile(gaps, 0.95)
    verdict = ""
    if target:
        ok = med <= TARGET_MEDIAN_MS and p95 < TARGET_P95_MS
        verdict = f"  (target median <= {TARGET_MEDIAN_MS} ms, p95 < {TARGET_P95_MS} ms: {'met' if ok else 'missed'})"
    extra = f", follow {result['follow']}, {result['rows']} rows drawn" if result.get("follow") else ""
    print(f"{name:<44} median {med:6.1f} ms  p95 {p95:6.1f} ms  max {max(gaps):7.1f} ms  {len(gaps)} frames{extra}{verdict}",
          flush=True)
    return med, p95


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=10, help="length of each measured phase")
    a = ap.parse_args()
    ms = a.seconds * 1000
    # Long enough for the three phases under load and the way between them.
    flood_s = 3 * a.seconds + 30
    total = LINES_PER_S * flood_s
    script = f'token|load:{{"done":true,"bars":[]}}|ready|flood:{LINES_PER_S}:{flood_s}|hang'

    def measure(h, scroll):
        return h.eval(MEASURE_JS % {"ms": ms, "scroll": "true" if scroll else "false", "notch": NOTCH_PX}, ms / 1000 + 60)

    print("load before: " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)
    with LauncherSession(a.root, a.build, script) as s:
        h = s.harness
        s.wait_sign_in_screen()
        s.sign_in()
        s.start_game()
        click_text(h, "button", "Открыть логи")
        if not h.wait_js("location.pathname === '/debug' && document.querySelector('[data-log] .line')", 60):
            raise RuntimeError("the game log screen did not show the game's lines")
        report(f"log following, {LINES_PER_S} lines/s", measure(h, False), True)
        report(f"log paused and scrolled, {LINES_PER_S} lines/s", measure(h, True), True)
        h.click('a[href="/catalog"]')
        if not h.wait_js("location.pathname === '/catalog'", 60):
            raise RuntimeError("the catalog did not show")
        report(f"catalog, {LINES_PER_S} lines/s", measure(h, False), False)
        # Back to the log through the card, and the same log once the game has gone quiet.
        h.click('[data-card="alpha"]')
        h.click("[data-play]:not([disabled])")
        last = f"soak line {total - 1} of {total}"
        if not h.wait_js("location.pathname === '/debug' && document.querySelector('[data-log]').innerText.includes(%s)"
                         % json.dumps(last), flood_s + 60):
            raise RuntimeError("the game's last line did not show")
        report("log at rest (2,000 rows), paused and scrolled", measure(h, True), False)
    print("load after:  " + subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(), flush=True)


if __name__ == "__main__":
    sys.exit(main())
