#include "commands/launch/argument_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>

#include <fmt/format.h>

#include "commands/install/natives.hpp"
#include "core/config_dir.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta::launch {

namespace {

constexpr std::string_view kFolderName = "launch-args";
constexpr std::string_view kSuffix = ".args";
// What ends the wait for the reader: a close of a read-only open, or the file gone or moved.
constexpr uint32_t kWatchMask = IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// The folder in a config folder the launcher trusts; none when there is none.
fs::path folder_path() {
    auto dir = checked_config_file(kFolderName, false);
    return dir ? *dir : fs::path();
}

// Opens the folder itself, never a link in its place, and checks that only this user can
// enter it; an open one is closed to others.
Status check_folder(const fs::path& dir) {
    auto held = files::HeldFile::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!held) return fail(fmt::format("папка {}: {}", path_text(dir), os_error_text(held.error())));
    const int fd = held->fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(fmt::format("папка {}: {}", path_text(dir), os_error_text(errno)));
    if (st.st_uid != ::geteuid())
        return fail(fmt::format("папка {} принадлежит другому пользователю", path_text(dir)));
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        return fail(fmt::format("chmod 0700 {}: {}", path_text(dir), os_error_text(errno)));
    return {};
}

std::optional<uint64_t> decimal(std::string_view s, uint64_t max) {
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (max - uint64_t(c - '0')) / 10) return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

uint64_t own_start() {
    static const uint64_t start = install::process_start_seconds(uint32_t(::getpid())).value_or(0);
    return start;
}

// A pid that now belongs to a process started at another time was reused: the writer is gone.
bool writer_ended(const ArgumentFileWriter& w) {
    if (auto now = install::process_start_seconds(w.pid)) {
        if (w.start == 0 || *now == 0) return false;
        uint64_t a = *now, b = w.start;
        return (a > b ? a - b : b - a) >= 3;
    }
    return ::kill(pid_t(w.pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string argument_file_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string argument_file_text(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        out += argument_file_quote(a);
        out += '\n';
    }
    return out;
}

namespace {

// Above the numbers a shell script may use for its own redirections (0-9), so a wrapper that
// logs through "exec 3>file" does not cover the JVM's arguments.
constexpr int kLowestHandedDescriptor = 10;

std::string proc_fd_path(int fd) {
    return fmt::format("/proc/self/fd/{}", fd);
}

}  // namespace

Result<ArgumentMemoryFile> ArgumentMemoryFile::create(const std::vector<std::string>& args) {
    files::HeldFile made(::memfd_create("game-args", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!made.valid()) return fail(fmt::format("memfd_create: {}", os_error_text(errno)));
    files::HeldFile held(::fcntl(made.fd(), F_DUPFD_CLOEXEC, kLowestHandedDescriptor));
    if (!held.valid()) return fail(fmt::format("fcntl F_DUPFD: {}", os_error_text(errno)));
    made.reset();
    const int fd = held.fd();
    // Memory files are made open to all; only its holders reach it anyway, this closes the rest.
    if (::fchmod(fd, 0600) != 0) return fail(fmt::format("chmod 0600 memfd: {}", os_error_text(errno)));
    if (auto w = files::write_all(fd, argument_file_text(args)); !w)
        return fail(fmt::format("write memfd: {}", w.error()));
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail(fmt::format("seal memfd: {}", os_error_text(errno)));
    // The JVM opens the name, not the descriptor: without /proc it would find nothing.
    files::HeldFile named(::open(proc_fd_path(fd).c_str(), O_RDONLY | O_CLOEXEC));
    if (!named.valid()) return fail(fmt::format("{}: {}", proc_fd_path(fd), os_error_text(errno)));
    return ArgumentMemoryFile(std::move(held));
}

std::string ArgumentMemoryFile::argument() const {
    return fmt::format("@{}", proc_fd_path(fd()));
}

std::optional<ArgumentFileWriter> argument_file_writer(std::string_view name) {
    if (!name.ends_with(kSuffix)) return std::nullopt;
    name.remove_suffix(kSuffix.size());
    auto first = name.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = name.find('-', first + 1);
    if (second == std::string_view::npos || second + 1 == name.size()) return std::nullopt;
    auto pid = decimal(name.substr(0, first), INT32_MAX);
    auto start = decimal(name.substr(first + 1, second - first - 1), UINT64_MAX);
    if (!pid || *pid == 0 || !start) return std::nullopt;
    return ArgumentFileWriter{uint32_t(*pid), *start};
}

Result<fs::path> argument_file_folder() {
    fs::path dir = CV_TRY(default_data_dir()) / "config" / kFolderName;
    if (auto config = checked_config_dir(true); !config)
        return fail(fmt::format("mkdir {}: {}", path_text(dir.parent_path()), config.error()));
    struct stat ls {};
    if (::lstat(dir.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
        // Writing through a link would put the token wherever it points.
        log_both(
            fmt::format("[launch] папка параметров игры {} — символическая ссылка, заменяем настоящей папкой",
                        path_text(dir)));
        if (::unlink(dir.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("rm {}: {}", path_text(dir), os_error_text(errno)));
    } else if (::lstat(dir.c_str(), &ls) == 0 && !S_ISDIR(ls.st_mode)) {
        // Whatever stands in the folder's place is kept aside, and every launch has its folder.
        auto moved = files::move_aside_bad(dir);
        if (!moved) return fail(fmt::format("mv {}: {}", path_text(dir), os_error_text(moved.error())));
        log_both(fmt::format("[launch] на месте папки параметров игры {} лежал файл — отложен в {}",
                             path_text(dir), path_text(*moved)));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("mkdir {}: {}", path_text(dir), os_error_text(errno)));
    CV_TRY_VOID(check_folder(dir));
    return dir;
}

size_t remove_ended_argument_files(const fs::path& folder) {
    auto dir = files::HeldFile::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!dir) return 0;
    files::FolderList list(std::move(*dir));
    size_t removed = 0;
    while (struct dirent* e = list.next()) {
        std::string_view name = e->d_name;
        if (!name.ends_with(kSuffix)) continue;
        if (auto writer = argument_file_writer(name); writer && !writer_ended(*writer)) continue;
        struct stat sb {};
        if (::fstatat(list.fd(), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(sb.st_mode)) continue;
        if (::unlinkat(list.fd(), e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

void sweep_ended_argument_files(const fs::path& dir) {
    if (size_t n = remove_ended_argument_files(dir); n > 0)
        log_both(
            fmt::format("[launch] убрано файлов параметров игры, оставшихся от прошлых запусков: {}", n));
}

void remove_ended_argument_files_at_start() {
    fs::path dir = folder_path();
    if (!dir.empty()) sweep_ended_argument_files(dir);
}

Result<std::shared_ptr<ArgumentFile>> ArgumentFile::create(const fs::path& folder,
                                                           const std::vector<std::string>& args) {
    sweep_ended_argument_files(folder);
    std::string name =
        fmt::format("{}-{}-{}{}", ::getpid(), own_start(), CV_TRY(crypto::new_uuid_simple()), kSuffix);
    fs::path path = folder / name;
    auto opened = files::HeldFile::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) return fail(fmt::format("create {}: {}", path_text(path), os_error_text(opened.error())));
    files::HeldFile held = std::move(*opened);
    const int fd = held.fd();
    // Until the handle exists, a failure takes the file away here.
    auto drop = [&path](std::string why) {
        ::unlink(path.c_str());
        return fail(std::move(why));
    };
    // The umask may only take bits away; the file must not be readable by others either way.
    if (::fchmod(fd, 0600) != 0)
        return drop(fmt::format("chmod 0600 {}: {}", path_text(path), os_error_text(errno)));
    if (auto w = files::write_all(fd, argument_file_text(args)); !w)
        return drop(fmt::format("write {}: {}", path_text(path), w.error()));
    if (auto c = held.close(); !c) return drop(fmt::format("write {}: {}", path_text(path), c.error()));

    // Watched from before the start, so the reader's close cannot be missed.
    files::HeldFile watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    int wd = -1;
    if (watch.valid()) {
        wd = ::inotify_add_watch(watch.fd(), path.c_str(), kWatchMask);
        if (wd < 0) watch.reset();
    }
    return std::shared_ptr<ArgumentFile>(new ArgumentFile(path, std::move(watch), wd));
}

ArgumentFile::~ArgumentFile() {
    remove();
}

void ArgumentFile::remove() {
    std::call_once(removed_, [this] { unlink_and_wake(); });
}

void ArgumentFile::unlink_and_wake() {
    ::unlink(path_.c_str());
    // Ends a wait for the reader (the watch reports itself removed).
    if (watch_.valid()) ::inotify_rm_watch(watch_.fd(), wd_);
    {
        std::lock_guard lk(m_);
        gone_ = true;
    }
    gone_cv_.notify_all();
}

bool ArgumentFile::wait_for_reader(std::chrono::steady_clock::time_point deadline) {
    if (!watch_.valid()) {
        // Nothing tells when it is read: only the limit, the game's exit or a failed start.
        std::unique_lock lk(m_);
        return !gone_cv_.wait_until(lk, deadline, [this] { return gone_; });
    }
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        struct pollfd p {
            watch_.fd(), POLLIN, 0
        };
        int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), INT32_MAX)));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return true;
        if (r < 0) return false;
        ssize_t n = ::read(watch_.fd(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            if (ev->mask & (IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW))
                return false;
            at += ssize_t(sizeof(struct inotify_event) + ev->len);
        }
    }
}

Status ArgumentFile::remove_once_read(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    return runtime::start_detached("game-args-read", [self = shared_from_this(), deadline, limit] {
        const bool timed_out = self->wait_for_reader(deadline);
        // A JVM that has not read it yet (a slow wrapper) will not start: that must be in the log.
        bool removed_here = false;
        std::call_once(self->removed_, [&] {
            removed_here = true;
            self->unlink_and_wake();
        });
        if (timed_out && removed_here)
            log_both(fmt::format(
                "[launch] файл параметров игры {} никто не прочитал за {} с — удалён; игра, что ещё не "
                "запустила JVM, его не найдёт",
                path_text(self->path_), std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    });
}

}  // namespace corvesta::launch
