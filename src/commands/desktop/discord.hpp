// Discord presence commands; the connection slot is shared by every thread under its mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/discord_ipc.hpp"

namespace corvesta::desktop {

// The one connection (mutex held for the whole exchange with Discord) and the presence start.
// When both are needed, conn_m is taken first.
struct DiscordState {
    std::mutex conn_m;
    std::unique_ptr<corvesta::discord::Connection> conn;
    std::mutex start_m;
    std::optional<int64_t> start;
};

// Sets the activity over the current connection; a failure drops the connection.
bool update_discord_presence(CommandContext& ctx, const std::string& details, const std::string& state);

Result<json> set_discord_rpc(const Args& a, CommandContext& ctx);
Result<json> discord_set_activity(const Args& a, CommandContext& ctx);
Result<json> discord_clear_activity(const Args& a, CommandContext& ctx);
Result<json> discord_app_id(const Args& a, CommandContext& ctx);

}  // namespace corvesta::desktop
