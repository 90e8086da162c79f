// The stored session file (session.bin) kept for the interface; synchronous commands on the
// thread that delivers interface calls.
#pragma once

#include <filesystem>

#include "core/command_table.hpp"

namespace corvesta::session {

// "config/session.bin" under the default data directory (never the override).
Result<std::filesystem::path> session_file_path();

Result<json> session_save(const Args& a, CommandContext& ctx);
Result<json> session_load(const Args& a, CommandContext& ctx);
Result<json> session_clear(const Args& a, CommandContext& ctx);

}  // namespace corvesta::session
