"""Drives the soak of bench/soak/run.sh: demo network, the launcher window from its sign-in screen
through the form to the catalog and a running game, the test game's steady output, memory samples.
Every process it starts it ends by its own pid."""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from launcher_session import LauncherSession, descendants, rss_kib, web_rss_kib  # noqa: E402

WARMUP_S = 120
# Growth of either process after the warm-up: the web process is held to 50 MB; the launcher
# process keeps nothing per game line, so it is held to 2 MiB over the quarter hour.
TARGET_WEB_MB = 50
TARGET_LAUNCHER_MIB = 2
# The figure of record: the web process after 15 minutes of use, against the sign-in screen at rest.
FIGURE_S = 15 * 60
# The sign-in screen is read this long after its form has shown, as bench/startup reads it.
SETTLE_S = 8
LINES_PER_S = 50


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--interval", type=float, default=60)
    a = ap.parse_args()
    seconds = int(a.minutes * 60)
    warmup = min(WARMUP_S, seconds // 4)

    script = f'token|load:{{"done":true,"bars":[]}}|ready|flood:{LINES_PER_S}:{seconds + 60}|hang'
    with LauncherSession(a.root, a.build, script) as s:
        s.wait_sign_in_screen()
        # The web process at the sign-in screen at rest: the figure the quarter hour is held to.
        time.sleep(SETTLE_S)
        sign_in_screen = web_rss_kib(s.app.pid)
        print(f"sign-in screen: web process {sign_in_screen / 1024:7.1f} MiB", flush=True)
        s.sign_in()
        catalog = web_rss_kib(s.app.pid)
        print(f"catalog: web process {catalog / 1024:7.1f} MiB", flush=True)
        s.start_game()

        samples = []
        start = time.monotonic()
        while True:
            t = time.monotonic() - start
            tree = descendants(s.app.pid)
            web = web_rss_kib(s.app.pid, tree)
            s.note_game(tree)
            samples.append((t, rss_kib(s.app.pid), web))
            print(f"{t / 60:6.1f} min  launcher {samples[-1][1] / 1024:7.1f} MiB  web process {web / 1024:7.1f} MiB",
                  flush=True)
            if t >= seconds:
                break
            time.sleep(min(a.interval, max(0.0, seconds - t)))

        base = min((x for x in samples if x[0] >= warmup), key=lambda x: x[0])
        growth_app = (max(x[1] for x in samples if x[0] >= warmup) - base[1]) / 1024
        growth_web = (max(x[2] for x in samples if x[0] >= warmup) - base[2]) / 1024
        ok_app = growth_app <= TARGET_LAUNCHER_MIB
        ok_web = growth_web < TARGET_WEB_MB
        print(f"growth after {warmup / 60:.1f} min over {seconds / 60:.1f} min at {LINES_PER_S} lines/s: "
              f"launcher {growth_app:.1f} MiB (target <= {TARGET_LAUNCHER_MIB} MiB): {'met' if ok_app else 'missed'}; "
              f"web process {growth_web:.1f} MiB (target < {TARGET_WEB_MB} MB): {'met' if ok_web else 'missed'}")
        # The web process after a quarter hour of use against the sign-in screen at rest.
        at = [x for x in samples if x[0] >= FIGURE_S]
        if at:
            above = (at[0][2] - sign_in_screen) / 1024
            print(f"web process after {at[0][0] / 60:.1f} min: {at[0][2] / 1024:.1f} MiB, {above:+.1f} MiB on the sign-in "
                  f"screen's {sign_in_screen / 1024:.1f} MiB (target <= {TARGET_WEB_MB} MB above): "
                  f"{'met' if above <= TARGET_WEB_MB else 'missed'}")
        else:
            print(f"web process after {FIGURE_S / 60:.0f} min: not reached in a {seconds / 60:.1f}-minute soak")


if __name__ == "__main__":
    sys.exit(main())
