/*
 * Brings the process into a known state: standard streams, signals, environment variables and
 * descriptor limits, then a thread that ends the program if set-up has not begun in time. The
 * steps talk through process-wide state rather than return values. prepare_process has to come
 * before reserve_descriptor_table, which duplicates descriptor 0. A variable that cannot be
 * removed or set aborts the start, while a failed limit or watchdog lets it go on.
 */
#include "core/startup.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "core/startup_options.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta {

void prepare_process() {
    // Ascending order matters: open takes the lowest free number, so once the lower streams are
    // filled /dev/null lands on the missing one. A closed stream left alone would hand its number
    // to some later file, which would then receive the error output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            auto null_fd = files::HeldFile::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (!null_fd) continue;
            // Landing on the missing number itself, it stays open as that stream.
            if (null_fd->fd() == fd)
                (void)null_fd->release();
            else
                ::dup2(null_fd->fd(), fd);
        }
    }
    // A write to a closed pipe or socket then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
}

namespace {

[[noreturn]] void fatal(std::string_view text) {
    report_panic("startup", text);
    std::abort();
}

void remove_var(const char* name) {
    if (!std::getenv(name)) return;
    if (::unsetenv(name) != 0)
        fatal(fmt::format("failed to remove environment variable `{}`: {}", name, os_error_text(errno)));
}

}  // namespace

void scrub_environment() {
    static constexpr const char* kVars[] = {
        "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
        "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
        "WEBVIEW2_USER_DATA_FOLDER",
        "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
        // The webview's own development and inspector switches.
        "WEBKIT_INSPECTOR_SERVER",
        "WEBKIT_INSPECTOR_HTTP_SERVER",
        "CORVESTA_SKIP_TLS_PIN",
    };
    for (const char* v : kVars) remove_var(v);
}

namespace {

// A missing or unreadable folder sets ec and counts as no device. "renderD128" matches when it can
// be both read and written; "card0" never does.
bool has_render_device(const std::filesystem::path& dri) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("renderD") &&
            ::access(it->path().c_str(), R_OK | W_OK) == 0)
            return true;
    return false;
}

}  // namespace

void choose_webview_painting(const std::filesystem::path& dri) {
    if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") || has_render_device(dri)) return;
    if (::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0) != 0)
        fatal(fmt::format("failed to set environment variable `WEBKIT_SKIA_ENABLE_CPU_RENDERING`: {}",
                          os_error_text(errno)));
}

void remove_handoff_variable() {
    remove_var("CORVESTA_HANDOFF");
}

void raise_open_files_limit() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // Soft 1024 with hard 524288 gives 10240; with hard 4096 it gives 4096. A soft limit of 65536
    // is already above the target and is kept, so the limit is never lowered.
    rlim_t target = rl.rlim_max == RLIM_INFINITY ? 10240 : std::min<rlim_t>(rl.rlim_max, 10240);
    if (target <= rl.rlim_cur && rl.rlim_cur != RLIM_INFINITY) return;
    if (rl.rlim_cur == RLIM_INFINITY) return;
    rlim_t old = rl.rlim_cur;
    rl.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    eprintln(fmt::format("[hardening] лимит открытых файлов поднят с {} до {}", old, target));
}

void reserve_descriptor_table() {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // Descriptor numbers stay below the soft limit: a limit of 1024 gives 1024 slots and asks for
    // number 1023, where 2047 would be refused.
    rlim_t slots = std::min<rlim_t>(rl.rlim_cur, static_cast<rlim_t>(kDescriptorTableSlots));
    if (slots < 2) return;
    // A descriptor at the last slot makes the kernel grow the table to hold it; closing it keeps
    // the table.
    int fd = ::fcntl(0, F_DUPFD_CLOEXEC, static_cast<int>(slots - 1));
    if (fd >= 0) ::close(fd);
}

namespace {

void run_window_watchdog() {
    std::this_thread::sleep_for(std::chrono::seconds(60));  // monotonic; resumes after signals
    if (setup_started().load()) return;
    log_both("[startup] окно не поднялось за 60 с — WebView2 не ответил на создание окна");
    // Tested again because set-up may have begun while the line was being written. _Exit skips
    // destructors and exit handlers, which could block on a stuck main thread.
    if (!setup_started().load()) std::_Exit(1);
    log_both("[startup] окно всё-таки поднялось — работаем дальше");
}

}  // namespace

void start_window_watchdog() {
    if (auto started = runtime::start_detached("window-watchdog", run_window_watchdog); !started)
        log_both(fmt::format("[startup] сторож окна не запущен: {}", started.error()));
}

}  // namespace corvesta
