// The game's JVM options, main class and game options handed over in a Java argument file
// ("java @file", Java 9 and later) instead of the command line, which every local user can
// read: no token, secret or prefetched metadata stands there. The text goes in an unlinked memory
// file that only the game's process holds, so any number of readers (a wrapper that reads its
// arguments first, a scanner) leave it to the JVM; a file in the launcher's own folder, removed
// once read, is the fallback where the system gives no memory file. Written by the launch's task;
// removed from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/result.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

// The first Java major whose launcher reads "@file" arguments.
inline constexpr uint16_t kFirstJavaWithArgumentFiles = 9;
// How long a started game may take before its java reads the file; then it goes anyway.
inline constexpr std::chrono::milliseconds kArgumentFileReadLimit = std::chrono::seconds(60);

// One argument as the java launcher reads it back from an argument file: in double quotes,
// with backslash, double quote, line breaks, tab and form feed escaped.
std::string argument_file_quote(std::string_view arg);
// Every argument quoted, one per line.
std::string argument_file_text(const std::vector<std::string>& args);

// The argument text in an unlinked memory file: no name on disk, readable only by this user's
// processes that hold it (the game's JVM through its own descriptor table), sealed against
// change. Held here close-on-exec; the game gets it under the same number (`fd()`).
class ArgumentMemoryFile {
  public:
    // Fails where the system has no memory files or this process cannot name its descriptors
    // through /proc (the caller then falls back to a file on disk).
    static Result<ArgumentMemoryFile> create(const std::vector<std::string>& args);

    int fd() const { return held_.fd(); }
    // The java argument that names it in the game's process: "@/proc/self/fd/<n>".
    std::string argument() const;

  private:
    explicit ArgumentMemoryFile(files::HeldFile held) : held_(std::move(held)) {}
    files::HeldFile held_;
};

// The process that wrote an argument file, from the file's name "<pid>-<start>-<id>.args"
// (start: the process's start in seconds since the epoch, 0 when unknown).
struct ArgumentFileWriter {
    uint32_t pid = 0;
    uint64_t start = 0;
};
std::optional<ArgumentFileWriter> argument_file_writer(std::string_view name);

// "launch-args" in the config folder of the default data directory, which must pass the check
// of every file kept there (checked_config_dir): created 0700 when missing; an existing one must
// be a real folder of this user's and is closed to others. The folder is the launcher's own: a
// link in its place is replaced by a real folder, what it points to is left alone; anything else
// in its place is moved aside to "launch-args.bad" (both logged).
Result<fs::path> argument_file_folder();

// Removes the argument files of `folder` whose writer has ended (a launcher closed, killed or
// crashed before its game read the file), whatever their age, and files without a writer in
// their name. A missing folder or a link in its place is left alone. Answers how many went.
size_t remove_ended_argument_files(const fs::path& folder);
// The same, saying in the log how many went (at every launch).
void sweep_ended_argument_files(const fs::path& folder);
// The same for the launcher's own folder, at start-up; never creates it.
void remove_ended_argument_files_at_start();

// A written argument file (0600, created anew, never through a link). It goes with the first
// `remove()` or, at the latest, with the handle.
class ArgumentFile : public std::enable_shared_from_this<ArgumentFile> {
  public:
    // Writes the file after removing the leftovers of ended launchers, and starts watching it
    // for its first reader.
    static Result<std::shared_ptr<ArgumentFile>> create(const fs::path& folder,
                                                        const std::vector<std::string>& args);
    ArgumentFile(const ArgumentFile&) = delete;
    ArgumentFile& operator=(const ArgumentFile&) = delete;
    ~ArgumentFile();

    const fs::path& path() const { return path_; }
    // The java argument that names the file: "@" and its path.
    std::string argument() const { return "@" + path_.string(); }
    // Whether the file is watched for its reader (the system may have no watch left to give).
    bool watched() const { return watch_.valid(); }
    // On a thread of its own: removes the file once a reader has closed it (the java launcher
    // reads it whole, once, before the JVM starts; anything printed before that, by a wrapper
    // for one, does not count), or when `limit` has passed, whichever comes first. Answers the
    // reason when no thread could be started (the file then goes with `remove()` or the handle).
    Status remove_once_read(std::chrono::milliseconds limit = kArgumentFileReadLimit);
    void remove();

  private:
    ArgumentFile(fs::path path, files::HeldFile watch, int wd)
        : path_(std::move(path)), watch_(std::move(watch)), wd_(wd) {}
    // Answers whether the wait ended for the limit (and not a read, the game's exit or a
    // failed start).
    bool wait_for_reader(std::chrono::steady_clock::time_point deadline);
    void unlink_and_wake();  // once, under `removed_`

    fs::path path_;
    files::HeldFile watch_;  // the inotify instance; closed only with the handle
    int wd_ = -1;
    std::once_flag removed_;
    std::mutex m_;
    std::condition_variable gone_cv_;  // wakes an unwatched wait
    bool gone_ = false;
};

}  // namespace corvesta::launch
