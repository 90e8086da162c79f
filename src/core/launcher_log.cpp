#include "core/launcher_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta {
namespace fs = std::filesystem;

namespace {

struct LogTarget {
    std::mutex lock;
    std::optional<fs::path> path;
    bool link_refusal_said = false;  // a refused link in the log's place is said once a run
};

LogTarget& target() {
    static LogTarget t;
    return t;
}

void write_fd(int fd, std::string_view s) {
    (void)files::write_all(fd, s);  // a line that cannot be written is dropped
}

void rotate(const fs::path& log) {
    fs::path old = log;
    old.replace_extension("log.1");
    if (files::rename_entry(log, old)) return;
    std::error_code ec;
    fs::remove(old, ec);
    if (files::rename_entry(log, old)) return;
    if (auto emptied =
            files::HeldFile::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600))
        (void)files::restrict_mode(emptied->fd(), 0600);
}

std::atomic<uint64_t> g_sink_count{0};
thread_local bool t_in_sink = false;

}  // namespace

void append_launcher_log(std::string_view text) {
    auto& t = target();
    std::lock_guard guard(t.lock);
    if (!t.path) return;
    // The player's own link in the log's place leads the log (and its rotation) to where it
    // points; a link someone else may have planted is refused, never appended through.
    struct stat ls {};
    const bool linked = ::lstat(t.path->c_str(), &ls) == 0 && S_ISLNK(ls.st_mode);
    auto place = linked ? paths::own_file_place(*t.path) : Result<fs::path>(*t.path);
    if (!place) {
        // Under the lock nothing may go to the log itself: standard error, once.
        if (!t.link_refusal_said)
            eprintln(
                fmt::format("[startup] журнал {}: символическая ссылка {} — не идём по ней, строки теряются",
                            t.path->string(), place.error()));
        t.link_refusal_said = true;
        return;
    }
    const fs::path& log = *place;
    const int follow = log == *t.path ? O_NOFOLLOW : 0;
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kLogRotateBytes) rotate(log);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    if (secs < 0) secs = 0;
    auto fd = files::HeldFile::open(log, O_WRONLY | O_APPEND | O_CREAT | follow | O_CLOEXEC, 0600);
    if (!fd) return;
    // Also a log an older version left readable by others; a line is never kept from the log for it.
    (void)files::restrict_mode(fd->fd(), 0600);
    write_fd(fd->fd(), fmt::format("[{}] {}\n", secs, text::escape_controls(text)));
}

void init_launcher_log(const fs::path& data_dir) {
    // A real folder or the player's own link takes the log: a link someone else may have planted
    // as "logs" leaves the run without one.
    auto made = private_logs_dir(data_dir);
    if (!made) {
        eprintln(fmt::format("[startup] журнал не открыт: {}", made.error()));
        return;
    }
    fs::path logs = *made;
    fs::path fresh = logs / "launcher.log";
    std::optional<fs::path> current;
    {
        std::lock_guard guard(target().lock);
        current = target().path;
    }
    if (current && current->lexically_normal() == fresh.lexically_normal()) return;
    // The log moved aside by an older version is closed to others as well.
    if (auto old =
            files::HeldFile::open(logs / "launcher.log.1", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
        (void)files::restrict_mode(old->fd(), 0600);
    if (current) append_launcher_log(fmt::format("журнал продолжается в {}", fresh.string()));
    {
        std::lock_guard guard(target().lock);
        target().path = fresh;
    }
    append_launcher_log(fmt::format("=== лаунчер запущен, версия {} ===", kAppVersion));
}

Result<fs::path> private_logs_dir(const fs::path& data_dir) {
    auto opened =
        paths::open_dir_beneath(data_dir, paths::Parts{"logs"}, {.create = true, .links = paths::Links::Own});
    if (!opened) return fail(paths::walk_failure_text(opened.error(), true));
    files::HeldFile dir = std::move(*opened);
    if (auto closed = files::restrict_mode(dir.fd(), 0700); !closed)
        return fail(fmt::format("chmod 0700 {}: {}", path_text(data_dir / "logs"), closed.error()));
    // Logs an older version left readable by others (saved logs hold the game's output) are
    // closed with the folder; links and other kinds of entry are left alone.
    if (auto listed = files::HeldFile::open_at(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        files::FolderList list(std::move(*listed));
        while (struct dirent* e = list.valid() ? list.next() : nullptr) {
            auto f = files::HeldFile::open_at(list.fd(), e->d_name,
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            struct stat st {};
            if (f && ::fstat(f->fd(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
                (void)files::restrict_mode(f->fd(), 0600);
        }
    }
    return data_dir / "logs";
}

void eprintln(std::string_view line) {
    write_fd(2, text::escape_controls(line) + '\n');
}

void log_both(std::string_view text) {
    eprintln(text);
    append_launcher_log(text);
}

void log_error(std::string_view target_name, std::string_view message) {
    if (t_in_sink) return;
    t_in_sink = true;
    std::string text = fmt::format("{}: {}", target_name, message);
    if (g_sink_count.fetch_add(1) < 200) log_both(fmt::format("[log] {}", text));
    t_in_sink = false;
}

void report_panic(std::string_view location, std::string_view message) {
    log_both(fmt::format("[panic] {}: {}", location, message));
}

namespace {
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
    if (auto e = std::current_exception())
        report_panic("terminate", exception_message(e));
    else
        report_panic("terminate", "без описания");
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}
}  // namespace

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_terminate = std::set_terminate(on_terminate); });
}

namespace {
void launcher_logger(diag::Level level, std::string_view target_name, std::string_view message) {
    switch (level) {
        case diag::Level::Info:
        case diag::Level::Warn:
            eprintln(message);
            break;
        case diag::Level::Error:
            log_error(target_name, message);
            break;
        case diag::Level::Panic:
            report_panic(target_name, message);
            break;
    }
}
}  // namespace

void install_launcher_logger() {
    static std::once_flag once;
    std::call_once(once, [] { diag::set_sink(launcher_logger); });
}

}  // namespace corvesta
