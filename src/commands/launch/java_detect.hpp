// The interface's Java commands: detection of the machine's Java runtimes, the probe of a path
// the player typed, and the Java major a build asks for. Task runtime; probes block their task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kDetectProbeLimit = 4s;
inline constexpr size_t kDetectParallelProbes = 4;

// `JavaRuntime`: one probed Java as the interface sees it.
struct JavaRuntime {
    std::string path;
    uint16_t major = 0;
    std::string version;
    std::string vendor;
    std::string source;
};

struct JavaCandidate {
    fs::path path;
    std::string source;
};

// `parse_java_major`, the lenient rule: "21-ea" → 21, "1.8" → 8, "1" → none.
std::optional<uint16_t> parse_java_major(std::string_view version);
// The runtime described by a "-XshowSettings:properties" block, none without a major.
std::optional<JavaRuntime> parse_java_runtime(std::string_view text, const fs::path& path,
                                              std::string_view source);
// `probe_java`: runs the path within the limit.
std::optional<JavaRuntime> probe_java(const fs::path& path, std::string_view source,
                                      std::chrono::milliseconds limit = kDetectProbeLimit);

// `list_java_candidates`: JAVA_HOME, JDK_HOME, PATH entries (empty ones skipped), then the
// folders of the search roots; regular files only, first occurrence of a canonical path wins.
std::vector<JavaCandidate> list_java_candidates(const std::vector<JavaCandidate>& roots);
// `sort_java_runtimes`: major descending, then path ascending; stable.
void sort_java_runtimes(std::vector<JavaRuntime>& list);

}  // namespace corvesta::launch
