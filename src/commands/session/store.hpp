// The stored session file (session.bin) kept for the interface; synchronous commands on the
// thread that delivers interface calls.
#pragma once

#include <filesystem>

#include "core/command_table.hpp"

namespace corvesta::session {

Result<json> session_save(const Args& a, CommandContext& ctx);
Result<json> session_load(const Args& a, CommandContext& ctx);

}  // namespace corvesta::session
