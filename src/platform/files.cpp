#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace corvesta::files {

namespace {
constexpr std::string_view kNotRegularText = "не обычный файл";
}  // namespace

std::expected<std::string, int> read_all(int fd, size_t max) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max) break;
    }
    return out;
}

Result<std::string> read_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    auto out = read_all(fd);
    ::close(fd);
    if (!out) return fail(os_error_text(out.error()));
    return std::move(*out);
}

std::expected<std::string, StateReadError> read_state_file(const fs::path& p, size_t max) {
    auto os_fail = [](int e) { return std::unexpected(StateReadError{e, os_error_text(e)}); };
    auto refuse = [](std::string text) { return std::unexpected(StateReadError{0, std::move(text)}); };
    // Non-blocking open: a FIFO in the file's place would otherwise wait for a writer for good.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ELOOP) return refuse(std::string(kNotRegularText));
    if (fd < 0) return os_fail(errno);
    HeldFile held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return refuse(std::string(kNotRegularText));
    auto too_big = [&] { return refuse(fmt::format("файл больше {} байт", max)); };
    if (static_cast<uint64_t>(st.st_size) > max) return too_big();
    auto out = read_all(fd, max);
    if (!out) return os_fail(out.error());
    if (out->size() > max) return too_big();  // it grew while we read
    return std::move(*out);
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

Status write_new_file(const fs::path& p, std::string_view bytes, unsigned mode) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto st = write_all(fd, bytes);
    if (::close(fd) != 0 && st) st = fail(os_error_text(errno));
    return st;
}

Status write_atomic(const fs::path& p, std::string_view bytes, WriteOptions opts) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = p;
    tmp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (fd < 0) return fail(os_error_text(errno));
    auto st = write_all(fd, bytes);
    if (st && opts.fsync && ::fsync(fd) != 0) st = fail(os_error_text(errno));
    ::close(fd);
    if (st && ::rename(tmp.c_str(), p.c_str()) != 0) st = fail(os_error_text(errno));
    if (!st) {
        ::unlink(tmp.c_str());
        return st;
    }
    if (opts.fsync) fsync_dir(p.parent_path());
    return {};
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(fmt::format("mkdir {}: {}", path_text(parent), os_error_text(ec)));
    }
    fs::path tmp = path;
    tmp += ".tmp";
    // A link planted under the temporary name is refused rather than written through.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(fmt::format("write {}: {}", path_text(tmp), os_error_text(errno)));
    if (auto w = write_all(fd, bytes); !w) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return fail(fmt::format("write {}: {}", path_text(tmp), w.error()));
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("write {}: {}", path_text(tmp), os_error_text(e)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(fmt::format("rename {}: {}", path_text(path), os_error_text(e)));
    }
    return {};
}

bool temp_of_ended_process(std::string_view name, std::string_view tag) {
    std::string marker = fmt::format(".{}.", tag);
    size_t at = name.rfind(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = name.substr(at + marker.size());
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    std::string_view pid_text = rest.substr(0, dot);
    if (pid_text.size() > 9) return false;
    long pid = 0;
    for (char c : pid_text) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void move_aside_bad(const fs::path& p) {
    fs::path bad = p;
    bad += ".bad";
    std::error_code ec;
    fs::rename(p, bad, ec);
}

std::optional<json> read_json_state(const fs::path& p) {
    auto text = read_state_file(p);
    if (!text) return std::nullopt;
    auto v = jsonx::parse_lenient(*text);
    if (!v) {
        move_aside_bad(p);
        return std::nullopt;
    }
    return v;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status HeldFile::close() {
    if (fd_ < 0) return {};
    if (::close(release()) != 0) return fail(os_error_text(errno));
    return {};
}

std::expected<void, int> rename_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Walks `rel` below `root` one part at a time through descriptors, never through a link. Answers
// the last folder's descriptor, or -1 when a part is missing and nothing may be created.
Result<int> walk_beneath(const fs::path& root, const fs::path& rel, bool create) {
    const char* top = root.empty() ? "." : root.c_str();
    int fd = ::open(top, kDirFlags);
    // A root that cannot be had is reported under the folder that was asked for.
    const fs::path wanted = rel.empty() ? root : root / rel;
    if (fd < 0 && errno == ENOENT && create) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return fail(fmt::format("mkdir {}: {}", path_text(wanted), os_error_text(ec)));
        fd = ::open(top, kDirFlags);
    }
    if (fd < 0) {
        if (errno == ENOENT && !create) return -1;
        return fail(fmt::format("mkdir {}: {}", path_text(wanted), os_error_text(errno)));
    }
    fs::path cur = root;
    for (const fs::path& part : rel) {
        const std::string& name = part.native();
        if (name.empty() || name == ".") continue;
        cur /= part;
        if (name == ".." || name == "/") {
            ::close(fd);
            return fail(fmt::format("mkdir {}: {}", path_text(cur), os_error_text(EINVAL)));
        }
        int next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                int e = errno;
                ::close(fd);
                return fail(fmt::format("mkdir {}: {}", path_text(cur), os_error_text(e)));
            }
            next = ::openat(fd, name.c_str(), kDirFlags | O_NOFOLLOW);
        }
        if (next < 0) {
            int e = errno;
            struct stat sb {};
            bool link = ::fstatat(fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
            ::close(fd);
            if (e == ENOENT && !create) return -1;
            if (link)
                return fail(fmt::format("mkdir {}: символическая ссылка — не идём по ней", path_text(cur)));
            return fail(fmt::format("mkdir {}: {}", path_text(cur), os_error_text(e)));
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

}  // namespace

Result<fs::path> real_dir_beneath(const fs::path& root, const fs::path& rel, bool create) {
    int fd = CV_TRY(walk_beneath(root, rel, create));
    if (fd >= 0) ::close(fd);
    return rel.empty() ? root : root / rel;
}

Result<HeldFile> open_dir_beneath(const fs::path& root, const fs::path& rel, bool create) {
    int fd = CV_TRY(walk_beneath(root, rel, create));
    if (fd < 0) return fail(fmt::format("open {}: {}", path_text(root / rel), os_error_text(ENOENT)));
    return HeldFile(fd);
}

Result<FileLock> FileLock::acquire(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(os_error_text(e));
    }
    return FileLock(fd);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(os_error_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>{};
        return fail(os_error_text(e));
    }
    return std::optional<FileLock>(FileLock(fd));
}

}  // namespace corvesta::files
