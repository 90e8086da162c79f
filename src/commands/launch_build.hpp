// `launch_build` behind `launch_v2`: the install stretch, then the Java runtime, the natives, the
// GAME token, the command line and the spawn; and `prepare_launch_v2`, the install without the
// start. Task runtime (one launch's task); blocking file work goes to the blocking pool.
#pragma once

#include "args.hpp"
#include "command_context.hpp"
#include "commands/game_spawn.hpp"
#include "commands/launch_install.hpp"

namespace corvesta::launch {

// The whole launch; answers the started game or the error that ended the launch.
LaunchExpected<LaunchResult> launch_build(CommandContext& ctx, const LaunchRequest& req);

Result<json> launch_v2(const Args& a, CommandContext& ctx);
Result<json> prepare_launch_v2(const Args& a, CommandContext& ctx);

}  // namespace corvesta::launch
