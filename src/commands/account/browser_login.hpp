// Sign-in through the web browser: the start, the wait for the browser's return and the cancel.
// Start and wait are tasks; cancel runs on the command thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account/browser_login_callback.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::account {

struct PendingBrowserLogin {
    uint64_t id = 0;
    std::optional<LoginReceiver> receiver;  // gone while a wait holds it
    ListenerHandle listener;
};

// AppState record `pending_browser_login`: the mutex only guards moves in and out, never a wait.
struct PendingBrowserLoginSlot {
    std::mutex m;
    std::optional<PendingBrowserLogin> login;
    uint64_t next_id = 0;
};

}  // namespace corvesta::account
