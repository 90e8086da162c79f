// `launch_build` behind `launch_v2`: the install stretch, then the Java runtime, the natives, the
// GAME token, the command line and the spawn; and `prepare_launch_v2`, the install without the
// start. Task runtime (one launch's task); blocking file work goes to the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "command_context.hpp"
#include "commands/game_spawn.hpp"
#include "commands/launch_install.hpp"
#include "commands/launch_state.hpp"
#include "platform/http.hpp"

namespace corvesta::launch {

// Native-library exclusions of the version file: "libraries/<classifier path>" → the
// "extract.exclude" patterns of the library that names it (a later library wins).
std::map<std::string, std::vector<std::string>> native_exclusions(const json& version_json);

// One attempt's outcome of the sign-in metadata fetch: the prefetched property, or the reason.
std::expected<std::string, std::string> read_login_metadata(const http::Client& client, const std::string& url,
                                                            const CancelScope& cancel, bool& cancelled);

// The whole launch; answers the started game or the error that ended the launch.
LaunchExpected<LaunchResult> launch_build(CommandContext& ctx, const LaunchRequest& req);

Result<json> launch_v2(const Args& a, CommandContext& ctx);
Result<json> prepare_launch_v2(const Args& a, CommandContext& ctx);

}  // namespace corvesta::launch
