// Crash-log analysis of a build's last game log for the crash screen, the build-name check and
// the command that opens the build's crash-reports folder; any thread (file work on the caller's
// task).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::game {

inline constexpr size_t kMaxLogBytes = 16 * 1024 * 1024;

// Refuses a name with '/', ':', '\' or "..": "недопустимое имя сборки".
Status check_build_name(std::string_view name);

// The jar's name in a text naming a jar path: before the first ".jar", after the last of
// \ / : ' ", trimmed; none unless it has an ASCII letter or digit.
std::optional<std::string> culprit_jar(std::string_view text);

// The first Java class in the line whose simple name ends with "Exception" or "Error" and is
// longer than that word.
std::optional<std::string> exception_class(std::string_view line);

Result<ojson> crash_parse_log(const Args& a, CommandContext& ctx);
Result<json> open_crash_reports_dir(const Args& a, CommandContext& ctx);

}  // namespace corvesta::game
