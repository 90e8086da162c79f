"""Drives the soak of bench/soak/run.sh: demo network, the launcher window from its sign-in screen
through the form to the catalog and a running game, the test game's steady output, memory samples.
Every process it starts it ends by its own pid."""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

WARMUP_S = 120
TARGET_MB = 50
# The figure of record: the web process after 15 minutes of use, against the sign-in screen at rest.
FIGURE_S = 15 * 60
# The sign-in screen is read this long after its form has shown, as bench/startup reads it.
SETTLE_S = 8


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M)
        return int(m.group(1)) if m else 0
    except OSError:
        return 0


def web_rss_kib(pid, tree=None):
    """Resident memory of the launcher's web processes."""
    return sum(rss_kib(p) for p, comm in (tree if tree is not None else descendants(pid))
               if comm.startswith("WebKitWebProces"))


def children(pid):
    """Direct children of pid as (pid, comm)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            out.append((int(entry), comm))
    return out


def descendants(pid):
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child[0])
    return found


def stop(proc, grace=10):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Harness:
    """The window harness shim's JSON lines over a unix socket."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.conn = None
        self.buf = b""
        self.next_id = 0

    def accept(self, limit):
        self.listener.settimeout(limit)
        self.conn, _ = self.listener.accept()

    def request(self, req, limit=60):
        self.next_id += 1
        req["id"] = self.next_id
        self.conn.sendall((json.dumps(req) + "\n").encode())
        deadline = time.monotonic() + limit
        while True:
            while b"\n" in self.buf:
                line, self.buf = self.buf.split(b"\n", 1)
                msg = json.loads(line)
                if msg.get("id") == self.next_id:
                    return msg
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"harness: no answer to {req.get('op')}")
            self.conn.settimeout(left)
            chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("harness: the launcher went away")
            self.buf += chunk

    def wait_js(self, condition, limit):
        """Waits until the page's condition holds; a page still loading answers errors meanwhile."""
        deadline = time.monotonic() + limit
        js = ("for (let i = 0; i < 20; i++) { try { if (%s) return true; } catch (e) {}"
              " await new Promise((r) => setTimeout(r, 250)); } return false;") % condition
        while time.monotonic() < deadline:
            if self.request({"op": "eval", "js": js}, 30).get("ok") is True:
                return True
        return False

    def wait_text(self, text, limit):
        return self.wait_js("document.body.innerText.includes(%s)" % json.dumps(text), limit)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--minutes", type=float, default=20)
    ap.add_argument("--interval", type=float, default=60)
    a = ap.parse_args()
    b = a.build
    launcher = os.environ.get("CV_SOAK_LAUNCHER", f"{b}/bin/corvesta-launcher")
    fakenet_bin = os.environ.get("CV_SOAK_FAKENET", f"{b}/bin/fakenet")
    shim = os.environ.get("CV_SOAK_SHIM", f"{b}/tests/libcv_window_harness_shim.so")
    jar = os.environ.get("CV_SOAK_TESTGAME_JAR", f"{b}/testgame/testgame.jar")
    seconds = int(a.minutes * 60)
    warmup = min(WARMUP_S, seconds // 4)

    work = tempfile.mkdtemp(prefix="cv-soak-")
    procs = []
    game_pids = set()
    try:
        net = os.path.join(work, "net")
        # The network as `make demo` serves it; the shell hands over to fakenet, so its pid is fakenet's.
        fakenet = subprocess.Popen(["bash", f"{a.root}/tests/fixtures/demo/serve.sh", net, jar, fakenet_bin],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(fakenet)
        origin = ""
        while not origin:
            line = fakenet.stdout.readline()
            if not line:
                raise RuntimeError("fakenet did not start")
            origin = json.loads(line).get("origin", "")

        home = os.path.join(work, "home")
        run_dir = os.path.join(work, "run")
        os.makedirs(home)
        os.makedirs(run_dir, mode=0o700)
        with open(f"{work}/bus.conf", "w") as f:
            f.write(f"<busconfig><type>session</type><listen>unix:dir={work}</listen><auth>EXTERNAL</auth>"
                    "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
        bus = subprocess.Popen(["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork", "--nopidfile",
                                "--print-address=1"], stdout=subprocess.PIPE, text=True)
        procs.append(bus)
        bus_address = bus.stdout.readline().strip()

        # In a sanitizer build, a small quarantine: freed memory held back would read as growth.
        env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_RUNTIME_DIR": run_dir,
               "DISPLAY": os.environ["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1",
               "CORVESTA_LAUNCHER_BACKEND_URL": origin, "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0:quarantine_size_mb=1"}
        if "XAUTHORITY" in os.environ:
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]

        sock = os.path.join(work, "harness.sock")
        harness = Harness(sock)
        script = f'token|load:{{"done":true,"bars":[]}}|ready|flood:50:{seconds + 60}|hang'
        genv = dict(env, LD_PRELOAD=shim, CV_WINDOW_HARNESS=sock, TESTGAME_SCRIPT=script)
        app = subprocess.Popen([launcher], env=genv, stdout=subprocess.DEVNULL,
                               stderr=open(f"{work}/launcher.err", "w"))
        procs.append(app)
        try:
            harness.accept(120)
        except TimeoutError:
            raise RuntimeError("the launcher window did not come up: " + open(f"{work}/launcher.err").read()[-2000:])
        # The web process at the sign-in screen at rest: the figure the quarter hour is held to.
        if not harness.wait_js("!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')", 120):
            raise RuntimeError("the sign-in screen did not show")
        time.sleep(SETTLE_S)
        sign_in_screen = web_rss_kib(app.pid)
        print(f"sign-in screen: web process {sign_in_screen / 1024:7.1f} MiB", flush=True)
        # The player signs in through the form; the captcha is solved on the way.
        for selector, text in (("#lf-login", "demo"), ("#lf-pwd", "demo")):
            typed = harness.request({"op": "eval", "js": (
                "const e = document.querySelector(%s); if (!e) return false; e.focus(); e.value = %s;"
                " e.dispatchEvent(new Event('input', { bubbles: true }));"
                " await new Promise((r) => requestAnimationFrame(r)); return true;") % (json.dumps(selector), json.dumps(text))})
            if typed.get("ok") is not True:
                raise RuntimeError(f"could not type into {selector}")
        if not harness.wait_js("document.querySelector('[data-submit]:not([disabled])')", 60):
            raise RuntimeError("the sign-in button stayed disabled")
        harness.request({"op": "eval", "js": "document.querySelector('[data-submit]').click(); return true;"})
        if not harness.wait_js("location.pathname === '/catalog'", 120):
            raise RuntimeError("the catalog did not show")
        catalog = web_rss_kib(app.pid)
        print(f"catalog: web process {catalog / 1024:7.1f} MiB", flush=True)
        # As the player goes: the card from the catalog, then its play button.
        for selector in ('[data-card="alpha"]', "[data-play]:not([disabled])"):
            if not harness.wait_js("document.querySelector(%s)" % json.dumps(selector), 60):
                raise RuntimeError(f"{selector} did not show")
            harness.request({"op": "eval", "js": "document.querySelector(%s).click(); return true;" % json.dumps(selector)})
        if not harness.wait_js("document.querySelector('[data-started]')", 300):
            raise RuntimeError("the game did not start: " + open(f"{work}/launcher.err").read()[-2000:])

        samples = []
        start = time.monotonic()
        while True:
            t = time.monotonic() - start
            tree = descendants(app.pid)
            web = web_rss_kib(app.pid, tree)
            game_pids.update(p for p, comm in tree if comm == "java")
            samples.append((t, rss_kib(app.pid), web))
            print(f"{t / 60:6.1f} min  launcher {samples[-1][1] / 1024:7.1f} MiB  web process {web / 1024:7.1f} MiB",
                  flush=True)
            if t >= seconds:
                break
            time.sleep(min(a.interval, max(0.0, seconds - t)))

        base = min((s for s in samples if s[0] >= warmup), key=lambda s: s[0])
        growth_app = max(s[1] for s in samples if s[0] >= warmup) - base[1]
        growth_web = max(s[2] for s in samples if s[0] >= warmup) - base[2]
        ok = growth_app / 1024 < TARGET_MB and growth_web / 1024 < TARGET_MB
        print(f"growth after {warmup / 60:.1f} min over {seconds / 60:.1f} min: launcher {growth_app / 1024:.1f} MiB, "
              f"web process {growth_web / 1024:.1f} MiB (target < {TARGET_MB} MB): {'met' if ok else 'missed'}")
        # The web process after a quarter hour of use against the sign-in screen at rest.
        at = [s for s in samples if s[0] >= FIGURE_S]
        if at:
            above = (at[0][2] - sign_in_screen) / 1024
            print(f"web process after {at[0][0] / 60:.1f} min: {at[0][2] / 1024:.1f} MiB, {above:+.1f} MiB on the sign-in "
                  f"screen's {sign_in_screen / 1024:.1f} MiB (target <= {TARGET_MB} MB above): "
                  f"{'met' if above <= TARGET_MB else 'missed'}")
        else:
            print(f"web process after {FIGURE_S / 60:.0f} min: not reached in a {seconds / 60:.1f}-minute soak")
        try:
            harness.request({"op": "close"}, 10)
        except (OSError, TimeoutError, ConnectionError):
            pass
    finally:
        for pid in game_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
