"""The real launcher window for the window benchmarks (bench/soak, bench/logview): the demo network,
a private session bus, the launcher with the window harness shim, and the player's road from the
sign-in form through the catalog to a running test game. Every process it starts it ends by its
own pid."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            m = re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M)
        return int(m.group(1)) if m else 0
    except OSError:
        return 0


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


def web_rss_kib(pid, tree=None):
    """Resident memory of the launcher's web processes."""
    return sum(rss_kib(p) for p, comm in (tree if tree is not None else descendants(pid))
               if comm.startswith("WebKitWebProces"))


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

    def eval(self, js, limit=60):
        """Runs the body of an async function in the page; its value, or a failure as an exception."""
        answer = self.request({"op": "eval", "js": js}, limit)
        if "err" in answer:
            raise RuntimeError(f"page script failed: {answer['err']}")
        return answer.get("ok")

    def wait_js(self, condition, limit):
        """Waits until the page's condition holds; a page still loading answers errors meanwhile."""
        deadline = time.monotonic() + limit
        js = ("for (let i = 0; i < 20; i++) { try { if (%s) return true; } catch (e) {}"
              " await new Promise((r) => setTimeout(r, 250)); } return false;") % condition
        while time.monotonic() < deadline:
            if self.request({"op": "eval", "js": js}, 30).get("ok") is True:
                return True
        return False

    def click(self, selector, limit=60):
        if not self.wait_js("document.querySelector(%s)" % json.dumps(selector), limit):
            raise RuntimeError(f"{selector} did not show")
        self.eval("document.querySelector(%s).click(); return true;" % json.dumps(selector))


class LauncherSession:
    """The launcher window on the demo network with the test game's script; a context manager that
    ends everything it started."""

    def __init__(self, root, build, game_script):
        self.root, self.build, self.game_script = root, build, game_script
        self.work = tempfile.mkdtemp(prefix="cv-bench-")
        self.procs = []
        self.game_pids = set()
        self.app = None
        self.harness = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        b, work = self.build, self.work
        launcher = os.environ.get("CV_BENCH_LAUNCHER", f"{b}/bin/corvesta-launcher")
        fakenet_bin = os.environ.get("CV_BENCH_FAKENET", f"{b}/bin/fakenet")
        shim = os.environ.get("CV_BENCH_SHIM", f"{b}/tests/libcv_window_harness_shim.so")
        jar = os.environ.get("CV_BENCH_TESTGAME_JAR", f"{b}/testgame/testgame.jar")
        net = os.path.join(work, "net")
        # The network as `make demo` serves it; the shell hands over to fakenet, so its pid is fakenet's.
        fakenet = subprocess.Popen(["bash", f"{self.root}/tests/fixtures/demo/serve.sh", net, jar, fakenet_bin],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(fakenet)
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
        self.procs.append(bus)
        bus_address = bus.stdout.readline().strip()

        # In a sanitizer build, a small quarantine: freed memory held back would read as growth.
        env = {"PATH": os.environ["PATH"], "HOME": home, "XDG_RUNTIME_DIR": run_dir,
               "DISPLAY": os.environ["DISPLAY"], "DBUS_SESSION_BUS_ADDRESS": bus_address, "NO_AT_BRIDGE": "1",
               "CORVESTA_LAUNCHER_BACKEND_URL": origin,
               "ASAN_OPTIONS": "detect_leaks=0:verify_asan_link_order=0:quarantine_size_mb=1"}
        if "XAUTHORITY" in os.environ:
            env["XAUTHORITY"] = os.environ["XAUTHORITY"]

        self.harness = Harness(os.path.join(work, "harness.sock"))
        genv = dict(env, LD_PRELOAD=shim, CV_WINDOW_HARNESS=os.path.join(work, "harness.sock"),
                    TESTGAME_SCRIPT=self.game_script)
        self.app = subprocess.Popen([launcher], env=genv, stdout=subprocess.DEVNULL,
                                    stderr=open(f"{work}/launcher.err", "w"))
        self.procs.append(self.app)
        try:
            self.harness.accept(120)
        except TimeoutError:
            raise RuntimeError("the launcher window did not come up: " + self.stderr_tail())

    def stderr_tail(self):
        with open(f"{self.work}/launcher.err") as f:
            return f.read()[-2000:]

    def wait_sign_in_screen(self):
        if not self.harness.wait_js("!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')",
                                    120):
            raise RuntimeError("the sign-in screen did not show")

    def sign_in(self):
        """The player signs in through the form (the captcha is solved on the way) and reaches the catalog."""
        h = self.harness
        for selector, text in (("#lf-login", "demo"), ("#lf-pwd", "demo")):
            typed = h.request({"op": "eval", "js": (
                "const e = document.querySelector(%s); if (!e) return false; e.focus(); e.value = %s;"
                " e.dispatchEvent(new Event('input', { bubbles: true }));"
                " await new Promise((r) => requestAnimationFrame(r)); return true;") % (json.dumps(selector), json.dumps(text))})
            if typed.get("ok") is not True:
                raise RuntimeError(f"could not type into {selector}")
        if not h.wait_js("document.querySelector('[data-submit]:not([disabled])')", 60):
            raise RuntimeError("the sign-in button stayed disabled")
        h.eval("document.querySelector('[data-submit]').click(); return true;")
        if not h.wait_js("location.pathname === '/catalog'", 120):
            raise RuntimeError("the catalog did not show")

    def start_game(self):
        """As the player goes: the card from the catalog, then its play button, until the game runs."""
        for selector in ('[data-card="alpha"]', "[data-play]:not([disabled])"):
            self.harness.click(selector)
        if not self.harness.wait_js("document.querySelector('[data-started]')", 300):
            raise RuntimeError("the game did not start: " + self.stderr_tail())
        self.note_game()

    def note_game(self, tree=None):
        """Remembers the test game's pid so that it is ended with the rest."""
        self.game_pids.update(p for p, comm in (tree if tree is not None else descendants(self.app.pid))
                              if comm == "java")

    def __exit__(self, *exc):
        if self.harness is not None and self.harness.conn is not None:
            try:
                self.harness.request({"op": "close"}, 10)
            except (OSError, TimeoutError, ConnectionError):
                pass
        for pid in self.game_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in reversed(self.procs):
            stop(p)
        shutil.rmtree(self.work, ignore_errors=True)
        return False
