// Short-lived Java child processes whose output is read whole (version probes); any thread,
// the call blocks until the child has ended or been killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvesta::launch {

struct CapturedOutput {
    std::string out;
    std::string err;
};

// Runs `program` (used as given, never looked up in PATH) with `args`, standard input from
// /dev/null and both outputs captured. Waits at most `limit` for the exit and the end of both
// outputs; past it the child is killed and reaped, and the answer is none, as for a failed start
// or a failed read. The exit status is not looked at.
std::optional<CapturedOutput> run_captured(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit);

}  // namespace corvesta::launch
