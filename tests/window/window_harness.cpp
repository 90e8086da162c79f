/*
 * Starts a launcher with a preloaded shim and drives its window over a Unix socket, one JSON
 * object per line in each direction. The constructor listens before it spawns, so the shim has a
 * socket to connect to, and most window methods then go through request(), which pairs an answer
 * with its question by id. Page checks are JavaScript sent through eval() and polled until true.
 * The listening socket stays open, so a second launcher started by the first can be picked up with
 * accept_successor(). Around this stand helpers that spawn and reap processes and give a test its
 * own session bus.
 */
#include "window/window_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvesta::test {

namespace {

// Polls every 20 ms and gives the exit code, or 128 plus the signal number, so a SIGKILL reads as
// 128 + 9 = 137. Empty means either that the time ran out or that waitpid failed, as it does for a
// process that is no child of ours or was reaped before. Success reaps the child, so the caller
// has to keep the code.
std::optional<int> wait_pid(int pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path make_temp_dir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so afterwards the template string is
    // the path to return.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    return tmpl;
}

}  // namespace

// The child gets exactly the given environment and inherits nothing from the test's. Its standard
// input is /dev/null, and a negative descriptor leaves that output stream as the test has it. The
// caller owns the returned pid and has to reap it.
int spawn_process(const std::string& bin, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copy, so callers can open their descriptors with O_CLOEXEC
    // and the child still keeps these two.
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    std::vector<std::string> all{bin};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into the strings of the vector above, so it has to be complete first:
    // growing it later could move the strings and leave the pointers dangling. The environment
    // below is built in the same order.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, so the message comes from rc and not from
    // errno.
    if (rc != 0) throw std::runtime_error("spawn " + bin + ": " + std::strerror(rc));
    return pid;
}

// Gives the line without its newline. On end of file, an error or the time limit it gives what has
// arrived so far, so an empty result can mean any of these or a blank line.
std::string read_next_line(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    char c;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
        // One byte at a time, so nothing after the newline is taken from the descriptor and the
        // next call starts at the next line.
        if (::read(fd, &c, 1) != 1 || c == '\n') return line;
        line += c;
    }
}

void stop_process(int pid) {
    // kill() with 0 or a negative pid would signal a whole group of processes, so an unset pid has
    // to stop here.
    if (pid <= 0) return;
    // A child that has already ended is only reaped; otherwise it gets SIGTERM, up to 5 seconds,
    // and then SIGKILL.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::kill(pid, SIGTERM);
    if (wait_pid(pid, 5s)) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The folder is created on demand and left in place, so snapshots outlive the temporary homes.
fs::path test_output_dir() {
    fs::path d = fs::path(CORVESTA_TEST_OUTPUT_DIR) / "window";
    fs::create_directories(d);
    return d;
}

PrivateSessionBus::PrivateSessionBus() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    // A bus of its own with no service folders: nothing gets activated behind the test's back.
    dir_ = make_temp_dir("cv-bus-");
    std::ofstream(dir_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:dir=" << dir_.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    // --nofork keeps the daemon under the pid we hold, which the destructor needs to stop it. The
    // address goes to descriptor 1, the write end of the pipe.
    pid_ = spawn_process(
        "/usr/bin/dbus-daemon",
        {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile", "--print-address=1"},
        env, out[1], -1);
    ::close(out[1]);
    // Waiting for the address also waits for the bus to be up. The write end was closed first, so
    // a daemon that dies early gives end of file at once and not a 10-second wait.
    std::string line = read_next_line(out[0], 10s);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("dbus-daemon gave no address");
    address_ = line;
}

PrivateSessionBus::~PrivateSessionBus() {
    // The daemon goes first because its socket lives in the folder removed next.
    stop_process(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::map<std::string, std::string> launcher_env(const std::map<std::string, std::string>& home_env,
                                                const PrivateSessionBus& bus, const fs::path& runtime_dir) {
    auto env = home_env;
    // The display comes from the test's own environment, since the home's map replaces everything
    // else the launcher would inherit.
    if (const char* d = std::getenv("DISPLAY")) env["DISPLAY"] = d;
    if (const char* x = std::getenv("XAUTHORITY")) env["XAUTHORITY"] = x;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    fs::create_directories(runtime_dir);
    // The XDG rules ask for a runtime folder that only its owner can enter.
    fs::permissions(runtime_dir, fs::perms::owner_all);
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    // GTK and WebKit keep memory until exit; the shim is not built with the sanitizers.
    env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    // Keeps GTK from reaching for the accessibility bus.
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

// Asks the bus itself through dbus-send and looks for "boolean true" in the printed reply. A
// failed or late call prints no such text and so counts as no owner.
bool bus_name_has_owner(const PrivateSessionBus& bus, const std::string& name) {
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int pid = spawn_process("/usr/bin/dbus-send",
                            {"--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                            env, out[1], -1);
    ::close(out[1]);
    std::string text, line;
    while (!(line = read_next_line(out[0], 10s)).empty()) text += line + "\n";
    ::close(out[0]);
    // Even exit code 0 is a filled optional here, so this stops the process only when no status
    // was obtained.
    if (!wait_pid(pid, 10s)) stop_process(pid);
    return text.find("boolean true") != std::string::npos;
}

// Runs the launcher without the shim, for starts that should end by themselves. Empty means it did
// not end in time and was stopped. Both output streams go to a file, so a talkative launcher
// cannot block on a full pipe.
std::optional<int> run_launcher(const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                std::string* stderr_text) {
    fs::path dir = make_temp_dir("cv-launch-");
    fs::path err = dir / "stderr.txt";
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int pid = spawn_process(std::string(CORVESTA_BIN_DIR) + "/corvesta-launcher", args, env, fd, fd);
    ::close(fd);
    auto code = wait_pid(pid, limit);
    if (!code) stop_process(pid);
    if (stderr_text) *stderr_text = read_all(err);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return code;
}

// Returns without a connection if the launcher ends first or 60 seconds pass, so tests check
// connected() before anything else. The environment is a copy, and the shim settings added here do
// not reach the caller's map.
LauncherWindow::LauncherWindow(std::map<std::string, std::string> env, std::vector<std::string> args,
                               fs::path bin) {
    dir_ = make_temp_dir("cv-window-");
    fs::path sock = dir_ / "harness.sock";
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0)
        throw std::runtime_error("harness socket");
    env["LD_PRELOAD"] = CORVESTA_HARNESS_SHIM;
    env["CV_WINDOW_HARNESS"] = sock.string();
    err_path_ = dir_ / "stderr.txt";
    int fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (bin.empty()) bin = fs::path(CORVESTA_BIN_DIR) / "corvesta-launcher";
    pid_ = spawn_process(bin.string(), args, env, fd, fd);
    ::close(fd);
    pollfd p{listen_fd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Short waits of 200 ms let the loop notice a launcher that died before it connected.
        if (::poll(&p, 1, 200) > 0) {
            fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            break;
        }
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            // This waitpid has reaped the child, so the code has to be kept for wait_exit(), which
            // could not get it again.
            exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
    }
    if (fd_ >= 0) read_line(std::chrono::steady_clock::now() + 10s);  // the shim's hello
}

// Takes the next connection on this window's socket, which works even after this launcher was
// killed, as the test holds the listener. The result is never null but may be unconnected. Its
// stderr_text() reads a file in this object's folder, so this object should outlive it.
std::unique_ptr<LauncherWindow> LauncherWindow::accept_successor(int pid, std::chrono::milliseconds limit) {
    std::unique_ptr<LauncherWindow> next(new LauncherWindow());
    next->pid_ = pid;
    next->adopted_ = true;
    next->err_path_ = err_path_;  // the successor inherited the standard error
    pollfd p{listen_fd_, POLLIN, 0};
    if (listen_fd_ >= 0 && ::poll(&p, 1, static_cast<int>(limit.count())) > 0)
        next->fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (next->fd_ >= 0) next->read_line(std::chrono::steady_clock::now() + 10s);  // the shim's hello
    return next;
}

LauncherWindow::~LauncherWindow() {
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (adopted_) {
        // Not our child: ended by its pid, and seen gone through /proc.
        if (pid_ > 0 && ::kill(pid_, SIGTERM) == 0) {
            // Up to 100 × 50 ms = 5 seconds to end on SIGTERM before SIGKILL. The folder is left
            // to the window that accepted this one.
            for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
            ::kill(pid_, SIGKILL);
        }
        return;
    }
    // A known exit code means the child is reaped and its pid may belong to another process by
    // now.
    if (!exit_code_) stop_process(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::optional<json> LauncherWindow::read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Buffered lines are served before the deadline or the connection is looked at. If one
        // recv brings two lines, the first is returned and the second waits here for the next
        // call.
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            // Parsing without exceptions turns a malformed line into a discarded value, which
            // request() skips because it is no object.
            return json::parse(line, nullptr, false);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the check above decides whether
        // time is left.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ::close(fd_);
            // A lost connection is final: later requests fail at once, and the polling methods use
            // this to give up early.
            fd_ = -1;
            return std::nullopt;
        }
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

// Failures come back as an "err" member and not as exceptions.
json LauncherWindow::request(json req, std::chrono::milliseconds limit) {
    if (fd_ < 0) return {{"err", "harness not connected"}};
    int id = ++next_id_;
    req["id"] = id;
    std::string line = req.dump() + "\n";
    // Without MSG_NOSIGNAL, writing to a launcher that has gone would end the test process with
    // SIGPIPE.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return {{"err", "harness send failed"}};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (auto msg = read_line(deadline)) {
        // Late answers are dropped here: if request 4 timed out and its answer arrives during
        // request 5, the ids differ and reading goes on.
        if (msg->is_object() && msg->value("id", -1) == id) {
            msg->erase("id");
            return *msg;
        }
    }
    return {{"err", "no answer from the harness"}};
}

// The text is a function body, so it needs a return to give a value and may use await. The limit
// ends only the waiting here; the script in the page is not cancelled.
json LauncherWindow::eval(const std::string& body, std::chrono::milliseconds limit) {
    return request({{"op", "eval"}, {"js", body}}, limit);
}

bool LauncherWindow::wait_page_ready(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto r = eval("return document.readyState === 'complete' && !!window.__CORVESTA__;", 5s);
        // A failed eval has no "ok" and counts as not ready, so the loop tries again.
        if (r.value("ok", json()) == true) return true;
        if (fd_ < 0) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

json LauncherWindow::call(const std::string& cmd, const json& args, std::chrono::milliseconds limit) {
    // dump() makes the message a JSON string, so the page posts text and not an object.
    return post_call(json{{"cmd", cmd}, {"args", args}}.dump(), limit);
}

// The listener also hears its own 'call' message, as it posts to the same window, and passes over
// it by the 'answer' check.
json LauncherWindow::post_call(const json& message, std::chrono::milliseconds limit) {
    // As the page calls: posted to the top window itself for the launcher's relay, the answer
    // taken by the call's id.
    static const std::string relay_call = R"js(
        const a = await new Promise((ok) => {
            const id = 'harness-' + Math.random();
            window.addEventListener('message', function on(e) {
                if (e.source !== window || e.data?.corvesta !== 'answer' || e.data.id !== id) return;
                window.removeEventListener('message', on);
                ok(e.data);
            });
            window.postMessage({ corvesta: 'call', id, message }, location.origin);
        });
        if ('failure' in a) throw new Error(a.failure);
        return JSON.parse(a.raw);)js";
    auto r = eval("const message = " + message.dump() + ";" + relay_call, limit);
    // eval's own "ok" is taken off, leaving the launcher's answer, such as {"ok": "linux"}.
    // Failures on the way get the separate key harness_error, so they cannot be taken for an "err"
    // from the launcher.
    if (r.contains("ok")) return r["ok"];
    return {{"harness_error", r.value("err", "")}};
}

// An expression that throws gives no "ok" and is simply tried again, so it may name elements that
// are not there yet.
bool LauncherWindow::wait_true(const std::string& expr, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (eval("return Boolean(" + expr + ");")["ok"] == true) return true;
        if (fd_ < 0) return false;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Selector and text travel as a JSON array, which takes care of quotes and line breaks in them.
// The value is set whole with one input event; no key events are sent.
bool LauncherWindow::type(const std::string& selector, const std::string& text) {
    // The next frame lets the page's bindings take the value before anything reads it.
    return eval("const [sel, text] = " + json::array({selector, text}).dump() + R"(;
        const e = document.querySelector(sel);
        if (!e) return false;
        e.focus();
        e.value = text;
        e.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => requestAnimationFrame(r));
        return true;)")["ok"] == true;
}

// An empty text takes the first match of the selector. Only the first fitting element counts: if
// it is disabled the answer is false, even when a later one could be clicked.
bool LauncherWindow::click(const std::string& selector, const std::string& text) {
    return eval("const [sel, text] = " + json::array({selector, text}).dump() + R"(;
        const e = [...document.querySelectorAll(sel)].find((x) => !text || x.textContent.trim() === text);
        if (!e || e.disabled) return false;
        e.click();
        return true;)")["ok"] == true;
}

// Null when the harness gives no answer.
json LauncherWindow::window() {
    return request({{"op", "window"}}, 10s).value("ok", json());
}

// Returns the last state seen whether or not the condition was met, so the caller has to check it.
// The condition may be handed null.
json LauncherWindow::wait_window(const std::function<bool(const json&)>& done,
                                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    json info = window();
    while (!done(info) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        info = window();
    }
    return info;
}

json LauncherWindow::navigations() {
    return request({{"op", "navigations"}}, 10s).value("ok", json::array());
}

json LauncherWindow::served() {
    return request({{"op", "served"}}, 10s).value("ok", json::object());
}

json LauncherWindow::libraries() {
    return request({{"op", "libraries"}}, 10s).value("ok", json::object());
}

void LauncherWindow::sub_frame_helper() {
    request({{"op", "sub_frame_helper"}}, 10s);
}

void LauncherWindow::provoke_gtk_critical() {
    request({{"op", "gtk_critical"}}, 10s);
}

// False covers a refusal, a timeout and a lost connection alike.
bool LauncherWindow::snapshot(const fs::path& png) {
    return request({{"op", "snapshot"}, {"path", png.string()}}, 30s).value("ok", json()) == true;
}

void LauncherWindow::resize(int width, int height) {
    request({{"op", "resize"}, {"width", width}, {"height", height}}, 10s);
}

void LauncherWindow::move(int x, int y) {
    request({{"op", "move"}, {"x", x}, {"y", y}}, 10s);
}

// The answer is ignored, since the launcher may be gone before it can send one; wait_exit() then
// tells how it ended.
void LauncherWindow::close_window() {
    request({{"op", "close"}}, 10s);
}

// Wraps the page's emit, so only events from here on are seen and window.__CORVESTA__ has to exist
// already. The check for the list keeps a second call from wrapping twice and recording each event
// double.
void LauncherWindow::record_events() {
    eval(R"(
        if (!window.__cvRecorded) {
            window.__cvRecorded = [];
            const original = window.__CORVESTA__.emit;
            window.__CORVESTA__.emit = (event, payload) => {
                window.__cvRecorded.push({event, payload});
                return original.call(window.__CORVESTA__, event, payload);
            };
        }
        return true;)");
}

json LauncherWindow::events() {
    return eval("return window.__cvRecorded || [];").value("ok", json::array());
}

// Counts from the start of recording, not from this call, and nothing is used up. After one
// "window-shown" has been seen, waiting for the next needs count 2; count 1 would return at once.
bool LauncherWindow::wait_event(const std::string& name, std::chrono::milliseconds limit, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        json all = events();
        if (static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const json& e) {
                return e.value("event", "") == name;
            })) >= count)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<int> LauncherWindow::wait_exit(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the code is kept and later calls return it. After a
    // timeout it stays empty and the call can be repeated. An adopted successor is no child of the
    // test, so it gives empty at once.
    if (!exit_code_) exit_code_ = wait_pid(pid_, limit);
    return exit_code_;
}

std::string LauncherWindow::stderr_text() const {
    return read_all(err_path_);
}

}  // namespace corvesta::test
