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

// PKCE S256: base64url without padding of SHA-256 over the verifier's bytes (43 characters).
Result<std::string> code_challenge(std::string_view verifier);

Result<ojson> browser_login_start(const Args& a, CommandContext& ctx);
Result<ojson> browser_login_wait(const Args& a, CommandContext& ctx);
Result<json> browser_login_cancel(const Args& a, CommandContext& ctx);

}  // namespace corvesta::account
