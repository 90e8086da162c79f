// Short-lived Java child processes whose output is read whole (version probes); any thread,
// the call blocks until the child has ended or been killed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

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

// The JVM's own property names, as a "-XshowSettings:properties" block prints them.
inline constexpr std::string_view kJavaVersionProperty = "java.version";
inline constexpr std::string_view kJavaReleaseProperty = "java.specification.version";  // "17", "1.8"
inline constexpr std::string_view kJavaVendorProperty = "java.vendor";
inline constexpr std::string_view kOsArchProperty = "os.arch";

// Calls fn(name, value) for every "name = value" line of a "-XshowSettings:properties" block, in
// order. Lines are trimmed; the value is all that follows the first " = ".
template <class F>
void for_each_java_property(std::string_view text, F&& fn) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = text::trim(line);
        size_t eq = line.find(" = ");
        if (eq != std::string_view::npos) fn(line.substr(0, eq), line.substr(eq + 3));
    }
}

}  // namespace corvesta::launch
