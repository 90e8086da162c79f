// `launch_build` behind `launch_v2`: the install stretch, then the Java runtime, the natives, the
// GAME token, the command line and the spawn; and `prepare_launch_v2`, the install without the
// start. Task runtime (one launch's task); blocking file work goes to the blocking pool.
#pragma once

#include "commands/launch/install_stretch.hpp"
#include "commands/launch/spawn.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::launch {

// The whole launch; answers the started game or the error that ended the launch.
LaunchExpected<LaunchResult> launch_build(CommandContext& ctx, const LaunchRequest& req);

// Both answer their records with the keys in the documented order.
Result<ojson> launch_v2(const Args& a, CommandContext& ctx);
Result<ojson> prepare_launch_v2(const Args& a, CommandContext& ctx);

}  // namespace corvesta::launch
