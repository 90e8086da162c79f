// Data-directory commands: get_data_dir, open_data_dir, set_data_dir_override; task runtime and main thread.
#pragma once

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::desktop {

Result<json> get_data_dir(const Args& a, CommandContext& ctx);
Result<json> open_data_dir(const Args& a, CommandContext& ctx);
Result<json> set_data_dir_override(const Args& a, CommandContext& ctx);

}  // namespace corvesta::desktop
