// File helpers: atomic replacement, ".bad" aside, advisory locks; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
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

// Reads a small state file of ours: only a regular file, of at most `max` bytes. A link in its
// place is refused, never followed, and a FIFO or device is not waited on.
std::expected<std::string, StateReadError> read_state_file(const fs::path& p,
                                                           size_t max = kStateFileMaxBytes);

// Reads an open descriptor to its end, retrying interrupted reads; stops once more than `max`
// bytes are in. The error is the errno of the failed read.
std::expected<std::string, int> read_all(int fd, size_t max = SIZE_MAX);

// Writes every byte to an open descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

struct WriteOptions {
    bool fsync = false;    // flush data and the folder entry before answering
    unsigned mode = 0644;  // 0600 for secrets
};

// Creates `p`, which must not exist yet (a link in its place is refused too), and writes all of
// `bytes` into it.
Status write_new_file(const fs::path& p, std::string_view bytes, unsigned mode = 0666);

// Writes to "<name>.tmp-<pid>-<n>" beside the target (its folder must exist) and renames it over
// the target; a failure is the system's error text alone.
Status write_atomic(const fs::path& p, std::string_view bytes, WriteOptions opts = {});

// Replaces a file through the one fixed temporary name "<path>.tmp": creates the parent folders,
// writes the temporary file (mode 0666 before the umask; a link in its place is refused) and
// renames it over the path, without fsync. Texts: "mkdir {}: {}" (the folder), "write {}: {}"
// (the temporary path), "rename {}: {}" (the path), each with the system's error.
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// Renames `from` to `to`, replacing a file there. The error is the errno.
std::expected<void, int> rename_entry(const fs::path& from, const fs::path& to);

// Whether `name` is a temporary name "<name>.<tag>.<pid>.<n>" left by a process that has ended
// (never one of this process): such a file will never be finished or renamed.
bool temp_of_ended_process(std::string_view name, std::string_view tag);

// Reads a JSON state file we own (as read_state_file). Missing → nullopt; unreadable or not JSON
// → moved aside to "<name>.bad" and nullopt.
std::optional<json> read_json_state(const fs::path& p);

// Moves an unreadable state file aside; errors are ignored.
void move_aside_bad(const fs::path& p);

// A descriptor kept open on a file for as long as this lives (a mod file while the game runs, a lock
// file while its lock is held); closed on destruction.
class HeldFile {
  public:
    explicit HeldFile(int fd) : fd_(fd) {}
    HeldFile(HeldFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    HeldFile& operator=(HeldFile&& o) noexcept;
    HeldFile(const HeldFile&) = delete;
    ~HeldFile();
    int fd() const { return fd_; }
    // Hands the descriptor over to a new owner without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; a failed close (a write the system could not finish) is the system's error text.
    Status close();

  private:
    int fd_ = -1;
};

// Folders below a root the launcher owns (its data folder, a game folder) are used only when they
// are real folders: each part of `rel` below `root` is opened without following a link, so a link
// planted on the way is refused instead of leading writes elsewhere. `root` itself is taken as it
// is (the player may keep the data folder anywhere). `rel` is a relative path of plain names.
// With `create`, missing parts (and a missing root) are made, mode 0777 before the umask; without
// it, a missing part ends the check as passed. Answers root/rel. Texts: "mkdir {}: символическая
// ссылка — не идём по ней", "mkdir {}: {}" (the part, the system's error).
Result<fs::path> real_dir_beneath(const fs::path& root, const fs::path& rel, bool create = true);

// The same, keeping the last folder open for calls relative to it; a missing part is an error
// even without `create`.
Result<HeldFile> open_dir_beneath(const fs::path& root, const fs::path& rel, bool create = true);

// Exclusive advisory lock on a file (created when missing). Released on destruction.
class FileLock {
  public:
    // Blocks until the lock is held.
    static Result<FileLock> acquire(const fs::path& p);
    // Answers nullopt when another holder has it.
    static Result<std::optional<FileLock>> try_acquire(const fs::path& p);

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    HeldFile fd_;  // closing it drops the lock
};

}  // namespace corvesta::files
