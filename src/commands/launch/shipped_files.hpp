// The launcher's shipped files (the agent jar and its check); any thread (the jar check reads
// the file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/launch_error.hpp"

namespace corvesta::launch {

namespace fs = std::filesystem;

// The SHA-256 of the agent jar shipped with this build (empty when none is shipped).
std::string_view pinned_agent_jar_sha256();

// The shipped file (a regular file), else Message "Не найден файл лаунчера {}. {}. Искали: {}".
LaunchExpected<fs::path> resolve_bundled_resource(std::string_view name);
// "read {}: {}", or "Bundled jar tampered: {} (expected {}, actual {})".
Status check_bundled_jar_sha256(const fs::path& path, std::string_view expected_hex);
// The checked path of "resources/authlib-injector.jar".
LaunchExpected<fs::path> check_bundled_jars();

}  // namespace corvesta::launch
