// The game's JVM options, main class and game options handed over in a Java argument file
// ("java @file", Java 9 and later) instead of the command line, which every local user can
// read: no token, secret or prefetched metadata stands there. Written by the launch's task;
// removed from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

// The first Java major whose launcher reads "@file" arguments.
inline constexpr uint16_t kFirstJavaWithArgumentFiles = 9;

// One argument as the java launcher reads it back from an argument file: in double quotes,
// with backslash, double quote, line breaks, tab and form feed escaped.
std::string argument_file_quote(std::string_view arg);
// Every argument quoted, one per line.
std::string argument_file_text(const std::vector<std::string>& args);

// "launch-args" in the config folder of the default data directory: created 0700 when
// missing; an existing one must be a real folder of this user's (a link is refused) and is
// closed to others.
Result<fs::path> argument_file_folder();

// A written argument file (0600, created anew, never through a link). It goes with the first
// `remove()` or, at the latest, with the handle.
class ArgumentFile {
  public:
    static Result<std::shared_ptr<ArgumentFile>> create(const fs::path& folder,
                                                        const std::vector<std::string>& args);
    ArgumentFile(const ArgumentFile&) = delete;
    ArgumentFile& operator=(const ArgumentFile&) = delete;
    ~ArgumentFile();

    const fs::path& path() const { return path_; }
    // The java argument that names the file: "@" and its path.
    std::string argument() const { return "@" + path_.string(); }
    void remove();

  private:
    explicit ArgumentFile(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
    std::once_flag removed_;
};

}  // namespace corvesta::launch
