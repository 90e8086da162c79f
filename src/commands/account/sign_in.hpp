// Password sign-in, token refresh and sign-out commands; task runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account/login_result.hpp"
#include "core/command_table.hpp"

namespace corvesta::account {

Result<ojson> refresh_session(const Args& a, CommandContext& ctx);

// The message of a rejected refresh, chosen by the error body's cause.
std::string refresh_rejection_message(std::string_view body);
// The failure report of a rejected refresh (sent in the background, without a token).
json refresh_rejection_report(long status, std::string_view body, const std::optional<std::string>& username);

}  // namespace corvesta::account
