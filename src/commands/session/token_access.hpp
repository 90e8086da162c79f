// What the install's backend requests and the launch read of the token registry; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace corvesta::session {

// The newest token of the token's replacement chain (the token itself when it was never
// replaced).
std::string resolve_current_token(AppState& st, std::string_view token);

// After a request made with `used` was refused: the newest token of `bearer`'s chain once it
// differs from `used`; waits (a look every 100 ms, at most 50 s) only while a refresh of `used`
// is in flight. Nothing when there is no newer token, when the wait runs out, or as soon as
// `stop` answers true (it is asked before every look).
std::optional<std::string> await_token_replacement(AppState& st, std::string_view bearer,
                                                   std::string_view used,
                                                   const std::function<bool()>& stop = {});

}  // namespace corvesta::session
