// Drives the real launcher window in tests: a private session bus, the launcher started with
// the test-only harness shim preloaded, and JSON-line requests to it (run a script in the page,
// read the window, snapshot, close). Test thread; needs an X display (run under xvfb-run).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvesta::test {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dbus-daemon --session of the test's own; stopped (by its pid) on destruction.
class PrivateSessionBus {
  public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    const std::string& address() const { return address_; }

  private:
    std::string address_;
    fs::path dir_;
    int pid_ = -1;
};

// The launcher's own environment for a test: the home's variables, the display, the bus.
std::map<std::string, std::string> launcher_env(const std::map<std::string, std::string>& home_env,
                                                const PrivateSessionBus& bus, const fs::path& runtime_dir);

// Starts `bin` with `args` and exactly `env`: input from /dev/null, output and error to the given
// descriptors (-1: inherited). Answers the pid.
int spawn_process(const std::string& bin, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, int out_fd, int err_fd);
// The next line (without its end) a child writes to `fd`; what came when `limit` passes.
std::string read_next_line(int fd, std::chrono::milliseconds limit);
// Ends a child by its pid (SIGTERM, SIGKILL after 5 s) and reaps it.
void stop_process(int pid);

// Whether a process holds the bus name on the test's bus.
bool bus_name_has_owner(const PrivateSessionBus& bus, const std::string& name);

// Starts build/bin/corvesta-launcher without the harness and waits for its exit code.
std::optional<int> run_launcher(const std::map<std::string, std::string>& env,
                                const std::vector<std::string>& args, std::chrono::milliseconds limit,
                                std::string* stderr_text = nullptr);

class LauncherWindow {
  public:
    // Starts `bin` (build/bin/corvesta-launcher when empty) with the harness shim.
    LauncherWindow(std::map<std::string, std::string> env, std::vector<std::string> args = {},
                   fs::path bin = {});
    ~LauncherWindow();
    // A launcher this one started inherits the shim and connects to the same harness: waits for
    // it and answers its window. `pid` is the successor's, which is no child of the test.
    std::unique_ptr<LauncherWindow> accept_successor(int pid, std::chrono::milliseconds limit = 60s);
    LauncherWindow(const LauncherWindow&) = delete;

    // Whether the harness connected (the window and its webview exist).
    bool connected() const { return fd_ >= 0; }
    // Waits until the embedded start page has loaded and its bridge object exists.
    bool wait_page_ready(std::chrono::milliseconds limit = 60s);

    // Runs the body of an async function in the page; {"ok": value} or {"err": text}.
    json eval(const std::string& body, std::chrono::milliseconds limit = 30s);
    // A call through the launcher's relay in the top window, answered as the page sees it:
    // {"ok": value} or {"err": text}.
    json call(const std::string& cmd, const json& args = json::object(),
              std::chrono::milliseconds limit = 30s);
    // Polls a page expression until it is true.
    bool wait_true(const std::string& expr, std::chrono::milliseconds limit = 30s);
    // As a player does: types `text` into the field (an input event follows); clicks the first
    // element that matches and, when `text` is given, reads that text. False when there is none
    // or it is disabled.
    bool type(const std::string& selector, const std::string& text);
    bool click(const std::string& selector, const std::string& text = {});
    // Posts one message to the relay as the page does (normally the JSON text of {cmd, args}).
    json post_call(const json& message, std::chrono::milliseconds limit = 30s);
    json window();
    // Asks for the window's state until `done` holds or `limit` passes; answers the last state.
    json wait_window(const std::function<bool(const json&)>& done, std::chrono::milliseconds limit = 10s);
    // The addresses the window has decided on navigating to, in order (allowed or refused).
    json navigations();
    // Every path of the window's own files the webview fetched, with how often.
    json served();
    // The shared libraries the launcher had mapped when its webview first asked for one of its own
    // files ("first_request") and those it has mapped now ("now"), by file name.
    json libraries();
    bool snapshot(const fs::path& png);
    void resize(int width, int height);
    void move(int x, int y);
    void close_window();
    // Gives every sub-frame the page creates from now on __cvPostToTop(message): a bridge call
    // posted to the top window from inside that frame, resolving with the answer posted back.
    void sub_frame_helper();
    // Makes GTK report a critical assertion failure inside the launcher.
    void provoke_gtk_critical();
    // Records the native events the page receives from now on; events() lists them.
    void record_events();
    json events();
    // Waits until `count` events of that name have been recorded.
    bool wait_event(const std::string& name, std::chrono::milliseconds limit = 20s, size_t count = 1);

    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    int pid() const { return pid_; }
    std::string stderr_text() const;

  private:
    LauncherWindow() = default;
    json request(json req, std::chrono::milliseconds limit);
    std::optional<json> read_line(std::chrono::steady_clock::time_point deadline);
    int pid_ = -1, fd_ = -1, listen_fd_ = -1;
    bool adopted_ = false;  // a successor: not our child, ended by its pid
    std::optional<int> exit_code_;
    fs::path dir_, err_path_;
    std::string buf_;
    int next_id_ = 0;
};

// Where the window tests put their screenshots.
fs::path test_output_dir();

}  // namespace corvesta::test
