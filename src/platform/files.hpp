// File helpers: atomic replacement, ".bad" aside, advisory locks; any thread.
#pragma once

#include <dirent.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"

namespace corvesta::files {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& p);

// The most a state file of ours may hold; far above any real one.
inline constexpr size_t kStateFileMaxBytes = 16u << 20;

struct StateReadError {
    int os_error = 0;  // the system's error number (ENOENT: there is no file); 0 for a refusal
    std::string text;  // the system's error text, "не обычный файл" or "файл больше N байт"
};

// Makes the folder `name` in `dir` with `mode` less the umask, then takes away the group's and
// others' write bits should the umask have let them through: the launcher's folders are never
// writable by others, whatever the umask. The error is the errno (EEXIST when it was there), which
// is also left set.
Expected<void, int> make_dir_at(int dir, const char* name, unsigned mode = 0777);

// Makes `p` and its missing parents, each as make_dir_at makes it: the one way the launcher makes
// its folders. Folders that are there already are left as they are. The error is the errno.
Expected<void, int> make_dirs(const fs::path& p, unsigned mode = 0777);

// Reads an open descriptor to its end, retrying interrupted reads; stops once more than `max`
// bytes are in. The error is the errno of the failed read.
Expected<std::string, int> read_all(int fd, size_t max = SIZE_MAX);

// Reads up to `n` bytes into `buf`, fewer only at the file's end, retrying interrupted reads.
// The error is the errno of the failed read.
Expected<size_t, int> read_up_to(int fd, char* buf, size_t n);

// read_all for secret bytes (a private key): the bytes are read straight into the answer, and
// every buffer they passed through is wiped before it is freed, also when the answer grows and
// after a failed read. Stops at `max` + 1 bytes, so a longer file shows as one. The caller wipes
// the answer (crypto::wipe).
Expected<std::string, int> read_all_wiped(int fd, size_t max);

// Writes every byte to an open descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// Which temporary name an atomic write goes through beside its target.
enum class TempName {
    numbered,  // "<name>.tmp-<pid>-<n>": concurrent writers never share one
    fixed,     // "<name>.tmp": one writer at a time, a leftover is simply overwritten
};

struct WriteOptions {
    bool fsync = false;       // flush data and the folder entry before answering
    unsigned mode = 0644;     // 0600 for secrets
    bool exact_mode = false;  // set `mode` whatever the umask
    TempName temp = TempName::numbered;
    bool make_folders = false;  // create the missing parent folders first
    // Failure texts name the step and its path: "mkdir {}: {}" (the folder), "write {}: {}" (the
    // temporary path), "rename {}: {}" (the target); otherwise the system's error text alone.
    bool step_texts = false;
};

// How the game-folder and catalog files are replaced: parents made, fixed temporary name, texts
// with their step, mode 0666 before the umask, no fsync.
inline constexpr WriteOptions kFixedTempWrite{
    .mode = 0666, .temp = TempName::fixed, .make_folders = true, .step_texts = true};

// Creates `p`, which must not exist yet (a link in its place is refused too), and writes all of
// `bytes` into it.
Status write_new_file(const fs::path& p, std::string_view bytes, unsigned mode = 0666);

// Writes `bytes` to a temporary file beside `p` (a link under the temporary name is refused, not
// written through) and renames it over `p`; the temporary file never outlives a failure.
Status write_atomic(const fs::path& p, std::string_view bytes, WriteOptions opts = {});

// Writes `bytes` to a new, exclusively created temporary file ".<name>.tmp-<pid>-<random>" beside
// `target` and answers its path, for a caller that places it itself (a link, a rename). The file
// is gone again after a failure, whose text is the system's error.
Result<fs::path> write_temp_beside(const fs::path& target, std::string_view bytes, WriteOptions opts);
// The same with the failure's errno (EIO when no random name could be made), for a caller that
// tells the system's reasons apart.
std::expected<fs::path, int> write_temp_beside_errno(const fs::path& target, std::string_view bytes,
                                                     WriteOptions opts);

// Renames `from` to `to`, replacing a file there. The error is the errno.
Expected<void, int> rename_entry(const fs::path& from, const fs::path& to);

// Flushes an open file's data to disk, again when a signal cut the wait short; the error is the errno.
Expected<void, int> sync(int fd);

// Flushes a folder's entries to disk (after a rename into it); errors are ignored.
void fsync_dir(const fs::path& dir);

// Whether `name` is a temporary name "<name>.<tag>.<pid>.<n>" left by a process that has ended
// (never one of this process): such a file will never be finished or renamed.
bool temp_of_ended_process(std::string_view name, std::string_view tag);

// Moves an unreadable state file aside to "<name>.bad" (replacing an older one there) and answers
// where it went. The error is the errno.
Expected<fs::path, int> move_aside_bad(const fs::path& p);

// A descriptor kept open on a file for as long as this lives (a mod file while the game runs, a lock
// file while its lock is held); closed on destruction.
class HeldFile {
  public:
    // Opens `p` with exactly `flags` and `mode` (nothing is added: O_CLOEXEC, O_NOFOLLOW and
    // O_NONBLOCK are the caller's to say). The error is the errno.
    [[nodiscard]] static std::expected<HeldFile, int> open(const fs::path& p, int flags, unsigned mode = 0);
    // The same for `name` relative to the open folder `dir` (openat).
    [[nodiscard]] static std::expected<HeldFile, int> open_at(int dir, const char* name, int flags,
                                                              unsigned mode = 0);

    HeldFile() = default;
    explicit HeldFile(int fd) : fd_(fd) {}
    HeldFile(HeldFile&& o) noexcept : fd_(o.release()) {}
    HeldFile& operator=(HeldFile&& o) noexcept;
    HeldFile(const HeldFile&) = delete;
    ~HeldFile();
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over to a new owner without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held and holds `fd` instead.
    void reset(int fd = -1);
    // Closes now; a failed close (a write the system could not finish) is the system's error text.
    Status close();

  private:
    int fd_ = -1;
};

// How the reading of a state file fails (paths::read_state_file opens and reads one).
StateReadError state_read_error(int os_error);
StateReadError state_too_big(size_t max);
// The rest of a state file opened by paths::open_state_file, refused once more than `max` bytes came.
Expected<std::string, StateReadError> read_state_rest(int fd, size_t max = kStateFileMaxBytes);

// The listing of an open folder, closed when this goes; one thread at a time.
class FolderList {
  public:
    // Over `fd`, which it takes over: closed at once when no listing can be made (`valid()` false,
    // errno set).
    explicit FolderList(HeldFile fd);
    // The folder at `dir`, a link there followed (errno set when it cannot be listed).
    explicit FolderList(const fs::path& dir);
    FolderList(FolderList&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    FolderList& operator=(FolderList&&) = delete;
    FolderList(const FolderList&) = delete;
    ~FolderList();
    bool valid() const { return d_ != nullptr; }
    // The folder's descriptor, for calls relative to it (fstatat, openat, unlinkat).
    int fd() const;
    // The next entry other than "." and "..", or null at the end; errno is 0 at the end and the
    // system's error after a failed read.
    dirent* next();

  private:
    DIR* d_ = nullptr;
};

// Gives an open file or folder exactly `mode` (0600, 0700: the player's alone) whatever the umask
// made of it; nothing is changed when it already has it. The error is the system's error text.
Status restrict_mode(int fd, unsigned mode);

// Exclusive advisory lock on a file (created when missing). Released on destruction.
class FileLock {
  public:
    // Blocks until the lock is held.
    static Result<FileLock> acquire(const fs::path& p);
    // Answers nullopt when another holder has it.
    static Result<std::optional<FileLock>> try_acquire(const fs::path& p);

  private:
    explicit FileLock(HeldFile fd) : fd_(std::move(fd)) {}
    HeldFile fd_;  // closing it drops the lock
};

}  // namespace corvesta::files
