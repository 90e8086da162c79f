// Launch-screen helpers of the shell: save_log; task runtime.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::desktop {

// Writes the text to logs/launcher_<%Y%m%d-%H%M%S>.log in the data directory; a second save in
// the same second gets "-2", "-3"… instead of replacing the first. Answers the file's path.
Result<std::filesystem::path> write_saved_log(const std::filesystem::path& data_dir,
                                              std::string_view content);

Result<json> save_log(const Args& a, CommandContext& ctx);

}  // namespace corvesta::desktop
