/*
 * Wraps POSIX file calls so that interrupted and partial transfers are finished and errors come
 * back as values, either errno numbers or system texts. Descriptors travel in HeldFile, which
 * closes them on early returns. Replacing a file goes through a temporary one in the same folder:
 * it is filled, optionally flushed, closed, then renamed over the target, in that order. Locks and
 * folder listings build on the same ownership: ending the owner closes the descriptor.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/os_error.hpp"

namespace corvesta::files {

// A failed read discards the count of what came before it, although those bytes are already in
// `buf`.
Expected<size_t, int> read_up_to(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno);
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The limit is tested after each piece is appended, so the answer can exceed `max` by up to a
// whole piece: with max = 100, a 5000-byte file comes back complete. Callers detect an oversized
// file by comparing the size with `max`.
Expected<std::string, int> read_all(int fd, size_t max) {
    std::string out;
    // A regular file's size is known: room for all of it at once, so a large file is not copied
    // into ever larger strings, each new one touched page by page.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(std::min(static_cast<size_t>(st.st_size), max) + 1);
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

// Grows by doubling, but never past max + 1 bytes. With max = 5000 the buffer goes from 4096 to
// 4096 + min(4096, 905) = 5001, and the last read asks for at most 905.
Expected<std::string, int> read_all_wiped(int fd, size_t max) {
    // Past the small-string size from the start: the bytes live on the heap, and moving the answer
    // out hands that buffer over instead of copying them.
    std::string out(4096, '\0');
    size_t got = 0;
    while (got <= max) {
        if (got == out.size()) {
            std::string bigger(out.size() + std::min(out.size(), max - got + 1), '\0');
            std::copy_n(out.data(), got, bigger.data());
            // Wiped before the swap, because afterwards the old buffer belongs to `bigger` and is
            // freed at the end of this block.
            crypto::wipe(out);
            out.swap(bigger);
        }
        size_t room = out.size() - got;
        // Compared as a difference, since adding 1 to `max` first could wrap around for a very
        // large limit.
        if (max - got < room) room = max - got + 1;
        ssize_t n = ::read(fd, out.data() + got, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as the calls that follow may change errno.
            int e = errno;
            crypto::wipe(out);
            return std::unexpected(e);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);  // shrinking keeps the buffer; nothing was read past `got`
    return out;
}

Result<std::string> read_file(const fs::path& p) {
    auto fd = HeldFile::open(p, O_RDONLY | O_CLOEXEC);
    if (!fd) return fail(os_error_text(fd.error()));
    auto out = read_all(fd->fd());
    if (!out) return fail(os_error_text(out.error()));
    return std::move(*out);
}

StateReadError state_read_error(int os_error) {
    return StateReadError{os_error, os_error_text(os_error)};
}

StateReadError state_too_big(size_t max) {
    return StateReadError{0, fmt::format("файл больше {} байт", max)};
}

Expected<std::string, StateReadError> read_state_rest(int fd, size_t max) {
    auto out = read_all(fd, max);
    if (!out) return std::unexpected(state_read_error(out.error()));
    if (out->size() > max) return std::unexpected(state_too_big(max));  // it grew while we read
    return std::move(*out);
}

namespace {

// The errno of the write that failed, or 0 once every byte is out.
int write_all_errno(int fd, std::string_view bytes) {
    // A short write drops what went out from the front of the view and tries again with the rest.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace

// The umask has already been applied by mkdirat; only write bits that survived it are removed.
// Mode 0777 under umask 0002 gives 0775, then 0755.
Expected<void, int> make_dir_at(int dir, const char* name, unsigned mode) {
    if (::mkdirat(dir, name, static_cast<mode_t>(mode)) != 0) return std::unexpected(errno);
    // Mode and change go through one descriptor, so both concern the same folder even if the name
    // is replaced meanwhile; O_NOFOLLOW refuses a link put there.
    HeldFile made(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (made.valid() && ::fstat(made.fd(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)))
        ::fchmod(made.fd(), st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    return {};
}

// Recurses upwards until a folder exists, then creates downwards on the way back. An empty path
// counts as done, a link to a folder counts as a folder, and a file in the way gives EEXIST.
Expected<void, int> make_dirs(const fs::path& p, unsigned mode) {
    if (p.empty()) return {};
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(EEXIST);
    }
    if (errno != ENOENT) return std::unexpected(errno);
    fs::path parent = p.parent_path();
    // The root is its own parent, so the comparison ends the recursion there.
    if (!parent.empty() && parent != p)
        if (auto up = make_dirs(parent, mode); !up) return up;
    if (auto made = make_dir_at(AT_FDCWD, p.c_str(), mode); !made) {
        int e = made.error();
        // Another process may have made the folder since the check above. A trailing slash leads
        // here too: the parent of "a/b/" is "a/b", which the recursion has just created.
        if (e == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(e);
    }
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    if (int e = write_all_errno(fd, bytes); e) return fail(os_error_text(e));
    return {};
}

Expected<void, int> sync(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return std::unexpected(errno);
    return {};
}

void fsync_dir(const fs::path& dir) {
    // A bare file name has an empty parent path, which stands for the current folder.
    if (auto fd = HeldFile::open(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        (void)sync(fd->fd());
}

Expected<void, int> rename_entry(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

namespace {

// Fills a freshly opened file and closes it; the first failure's errno, or 0.
int fill_and_close(HeldFile fd, std::string_view bytes, const WriteOptions& opts) {
    int e = 0;
    // The mode given to open is cut by the umask and ignored for a file that already existed;
    // fchmod is subject to neither. It runs before the bytes are written, so they do not sit under
    // a leftover's older mode.
    if (opts.exact_mode && ::fchmod(fd.fd(), opts.mode) != 0) e = errno;
    if (!e) e = write_all_errno(fd.fd(), bytes);
    if (!e && opts.fsync)
        if (auto synced = sync(fd.fd()); !synced) e = synced.error();
    // release() comes first so that the destructor does not close the same number again. A close
    // error counts only if nothing failed earlier.
    if (::close(fd.release()) != 0 && !e) e = errno;
    return e;
}

}  // namespace

Status write_new_file(const fs::path& p, std::string_view bytes, unsigned mode) {
    auto fd = HeldFile::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (!fd) return fail(os_error_text(fd.error()));
    if (int e = fill_and_close(std::move(*fd), bytes, {.mode = mode}); e) return fail(os_error_text(e));
    return {};
}

// Readers of `p` see either the old content or the complete new one, because the rename happens
// within one folder and comes last.
Status write_atomic(const fs::path& p, std::string_view bytes, WriteOptions opts) {
    auto failed = [&](std::string_view step, const fs::path& at, const std::string& why) {
        return opts.step_texts ? fail(fmt::format("{} {}: {}", step, path_text(at), why)) : fail(why);
    };
    fs::path parent = p.parent_path();
    if (opts.make_folders && !parent.empty()) {
        if (auto made = make_dirs(parent); !made) return failed("mkdir", parent, os_error_text(made.error()));
    }
    // Shared by all threads of the process; together with the process id it keeps numbered names
    // distinct, such as "a.json.tmp-1234-0" and "a.json.tmp-1234-1".
    static std::atomic<unsigned> counter{0};
    fs::path tmp = p;
    tmp +=
        opts.temp == TempName::fixed ? std::string(".tmp") : fmt::format(".tmp-{}-{}", ::getpid(), counter++);
    // O_TRUNC empties a leftover of the same name, so an earlier, longer attempt leaves no tail
    // behind.
    auto fd = HeldFile::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (!fd) return failed("write", tmp, os_error_text(fd.error()));
    if (int e = fill_and_close(std::move(*fd), bytes, opts); e) {
        ::unlink(tmp.c_str());
        return failed("write", tmp, os_error_text(e));
    }
    if (auto r = rename_entry(tmp, p); !r) {
        ::unlink(tmp.c_str());
        return failed("rename", p, os_error_text(r.error()));
    }
    // The data was flushed before the rename; this makes the rename itself durable, so it has to
    // come after it.
    if (opts.fsync) fsync_dir(parent);
    return {};
}

// Here opts.fsync covers the file's data but not its folder entry, which the caller settles when
// placing the file. The options temp, make_folders and step_texts have no effect.
std::expected<fs::path, int> write_temp_beside_errno(const fs::path& target, std::string_view bytes,
                                                     WriteOptions opts) {
    std::array<uint8_t, 8> r{};
    if (!crypto::random_bytes(r)) return std::unexpected(EIO);
    fs::path tmp = target.parent_path() /
                   fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), crypto::to_hex(r));
    // O_EXCL refuses any existing entry, so the file that a failure removes below is the one
    // created here.
    auto fd = HeldFile::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.mode);
    if (!fd) return std::unexpected(fd.error());
    if (int e = fill_and_close(std::move(*fd), bytes, opts); e) {
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    return tmp;
}

Result<fs::path> write_temp_beside(const fs::path& target, std::string_view bytes, WriteOptions opts) {
    auto tmp = write_temp_beside_errno(target, bytes, opts);
    if (!tmp) return fail(os_error_text(tmp.error()));
    return *tmp;
}

// For "a.json.tmp.4242.7" and tag "tmp" the rest after the marker is "4242.7": process 4242,
// number 7. The last marker is used, so the file's own name may contain the tag. Anything that
// does not fit this shape answers false.
bool temp_of_ended_process(std::string_view name, std::string_view tag) {
    std::string marker = fmt::format(".{}.", tag);
    size_t at = name.rfind(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = name.substr(at + marker.size());
    size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size()) return false;
    std::string_view pid_text = rest.substr(0, dot);
    // Nine digits, at most 999999999, still fit a 32-bit process id.
    if (pid_text.size() > 9) return false;
    long pid = 0;
    for (char c : pid_text) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dot + 1))
        if (c < '0' || c > '9') return false;
    // Zero must not reach kill, where it means the caller's own process group.
    if (pid <= 0 || pid == ::getpid()) return false;
    // Signal 0 delivers nothing and only checks for existence. Just ESRCH proves the process gone;
    // EPERM means it runs under another user.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

Expected<fs::path, int> move_aside_bad(const fs::path& p) {
    fs::path bad = p;
    // Appends to the whole name instead of replacing the extension: "a.json" becomes "a.json.bad".
    bad += ".bad";
    if (auto moved = rename_entry(p, bad); !moved) return std::unexpected(moved.error());
    return bad;
}

std::expected<HeldFile, int> HeldFile::open(const fs::path& p, int flags, unsigned mode) {
    int fd = ::open(p.c_str(), flags, mode);
    if (fd < 0) return std::unexpected(errno);
    return HeldFile(fd);
}

std::expected<HeldFile, int> HeldFile::open_at(int dir, const char* name, int flags, unsigned mode) {
    int fd = ::openat(dir, name, flags, mode);
    if (fd < 0) return std::unexpected(errno);
    return HeldFile(fd);
}

// The source is left without a descriptor, and the one held here before is closed.
HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

HeldFile::~HeldFile() {
    reset();
}

// `fd` must not be the descriptor already held, which would be closed and then kept as if open.
void HeldFile::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Status HeldFile::close() {
    if (fd_ < 0) return {};
    // Released before closing, so a failed close is not repeated by the destructor: Linux frees
    // the number even then, and another thread may already have reused it.
    if (::close(release()) != 0) return fail(os_error_text(errno));
    return {};
}

FolderList::FolderList(HeldFile fd) {
    if (!fd.valid()) return;
    d_ = ::fdopendir(fd.fd());
    if (d_) {
        // After success the listing owns the descriptor and closedir closes it; keeping it in `fd`
        // as well would close it twice.
        fd.release();
        return;
    }
    // Closing may overwrite errno, which the caller reads to learn why no listing was made.
    int e = errno;
    fd.reset();
    errno = e;
}

FolderList::FolderList(const fs::path& dir) : d_(::opendir(dir.c_str())) {}

FolderList::~FolderList() {
    if (d_) ::closedir(d_);
}

// The descriptor still belongs to the listing and must not be closed by the caller; -1 without a
// listing.
int FolderList::fd() const {
    return d_ ? ::dirfd(d_) : -1;
}

// The entry returned is valid until the next call on the same listing, so names needed longer must
// be copied.
dirent* FolderList::next() {
    if (!d_) return nullptr;
    while (true) {
        // readdir returns null both at the end and on an error; clearing errno before each call is
        // what tells them apart.
        errno = 0;
        dirent* e = ::readdir(d_);
        if (!e) return nullptr;
        std::string_view n = e->d_name;
        if (n != "." && n != "..") return e;
    }
}

Status restrict_mode(int fd, unsigned mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    // The mask drops the file type but keeps the set-id and sticky bits, so 04600 does not count
    // as 0600 and is changed.
    if ((st.st_mode & 07777) == mode) return {};
    if (::fchmod(fd, mode) != 0) return fail(os_error_text(errno));
    return {};
}

// flock ties the lock to this opening of the file, so a second acquire in the same process waits
// as well. The lock file stays on disk after release.
Result<FileLock> FileLock::acquire(const fs::path& p) {
    // O_CLOEXEC matters for the lock: a program started meanwhile would otherwise inherit the
    // descriptor and keep the lock held after this owner is gone.
    auto fd = HeldFile::open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (!fd) return fail(os_error_text(fd.error()));
    while (::flock(fd->fd(), LOCK_EX) != 0)
        if (errno != EINTR) return fail(os_error_text(errno));
    return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& p) {
    auto fd = HeldFile::open(p, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (!fd) return fail(os_error_text(fd.error()));
    if (::flock(fd->fd(), LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is a normal answer, not an error; the descriptor opened for the
        // attempt closes on return.
        if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
        return fail(os_error_text(errno));
    }
    return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace corvesta::files
