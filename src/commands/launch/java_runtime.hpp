// The Java runtime a launch runs the game with: the launch-side probe and its acceptance rule,
// the search of the system, and the build's own runtime unpacked into the Java runtime cache.
// Task runtime (the launch's task); the probes and the unpack block their thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/install/build_runtime.hpp"
#include "commands/install/runtime_folder.hpp"
#include "core/app_state.hpp"
#include "core/launch_error.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// No probe may hang a launch: a java that has not answered by then is killed.
inline constexpr std::chrono::milliseconds kLaunchProbeLimit = 15s;

// `JavaProbe`: what the launch learns of one java.
struct JavaProbe {
    std::optional<std::string> arch;  // "x64", "arm64", "x86"
    uint16_t major = 0;
};

// Reads the "-XshowSettings:properties" block (standard error first, then standard output).
std::optional<JavaProbe> parse_java_probe(std::string_view text);

// `probe_java_properties`: runs "java -XshowSettings:properties -version" within `limit`; once
// `stop` answers true (a launch cancel) the java is killed and the answer is none.
std::optional<JavaProbe> probe_java_properties(const fs::path& java, const std::function<bool()>& stop = {},
                                               std::chrono::milliseconds limit = kLaunchProbeLimit);

// The build's javaMajor as the required major: 0 (any Java) below 1.
uint16_t required_java_major(int32_t java_major);
// 0: always; 1 to 8: that major on the key's arch; 9 and above: at least that major.
bool java_meets_requirement(uint16_t required, std::string_view platform_key, const JavaProbe& probe);
// "ровно {}" for 1 to 8, else "{}+".
std::string java_requirement_text(uint16_t required);

// $JAVA_HOME/bin/java, $JDK_HOME/bin/java, then every PATH entry + "/java". Empty variables and
// empty PATH entries give no candidate: a relative "java" would run whatever lies in the
// launcher's working folder.
std::vector<fs::path> system_java_candidates();
// `find_system_java`: the first candidate that exists, answers the probe and meets the
// requirement; none when none does, or once `stop` answers true.
std::optional<fs::path> find_system_java(uint16_t required, std::string_view platform_key,
                                         const std::function<bool()>& stop = {});

// `unpack_jre_archive`: the gzip-compressed tar into `dest` (blocking). Entries that would land
// outside `dest` are not written: ".." parts, links that point outside it, anything below a
// link. Files keep their permission bits and times. Failures: Io "open jre blob: {}",
// Io "tar extract: {}".
// Hard links, devices, fifos and any other kind are refused, and so is an archive past `limits`
// (file bytes or entries), before anything of the offending entry is written.
struct JreUnpackLimits {
    uint64_t max_bytes = 2ull << 30;  // a runtime is a few hundred MiB unpacked
    uint64_t max_entries = 20'000;    // and a few thousand entries
};
LaunchStatus unpack_jre_archive(const fs::path& archive, const fs::path& dest, JreUnpackLimits limits = {});

// `prepare_bundled_jre`: the java of the build's own runtime for the platform key, unpacked into
// <jre cache>/<sha256Hex> from its archive in the blob cache when it is not there yet. A runtime
// folder without a usable java is removed and unpacked anew.
LaunchExpected<fs::path> prepare_bundled_jre(AppState& st, const install::BuildRuntime& build,
                                             std::string_view platform_key);

// An OS error number for the natives report: decimal, or "?" when there is none.
std::string os_error_number_text(std::optional<int32_t> code);

}  // namespace corvesta::launch
