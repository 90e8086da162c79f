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

}  // namespace corvesta::desktop
