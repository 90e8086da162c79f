// Child processes: the one place that starts them. Every child begins with default signal
// handling and nothing blocked (this process ignores SIGPIPE), and with no descriptor of ours
// beyond its three standard streams and those it is handed by name. Any thread; the waiting calls
// block their thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnRequest {
    std::string program;                          // a path, used as given
    std::vector<std::string> argv;                // argv[0] included
    std::optional<std::vector<std::string>> env;  // "NAME=value" lines; none: this process's
    std::optional<std::filesystem::path> cwd;     // none: this process's
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // Descriptors of ours (3 or above) the child gets under the same numbers; they may stay
    // close-on-exec here, so no other child picks them up.
    std::vector<int> inherit{};
};

// A started child; the read ends of the piped outputs belong to the caller (-1 when not piped).
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// Starts the child; the error is the system's error number.
Expected<Child, int> spawn(const SpawnRequest& request);

// How a child ended, as text: "exit status: 4", "signal: 9 (SIGKILL)".
std::string exit_status_text(int wait_status);

struct CapturedOutput {
    std::string out;
    std::string err;
};

// Runs `program` (never looked up in PATH) with `args`, standard input from /dev/null and both
// outputs captured. Waits at most `limit` for the exit and the end of both outputs; past it, or
// as soon as `stop` answers true, the child is killed and reaped and the answer is none, as for
// a failed start or a failed read. The exit status is not looked at.
std::optional<CapturedOutput> run_captured(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit,
                                           const std::function<bool()>& stop = {});

}  // namespace corvesta::process
