// What the install's backend requests read of the token registry; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/app_state.hpp"

namespace corvesta::session {

struct TokenLook {
    std::string newest;              // the newest token of the bearer's chain
    bool refresh_in_flight = false;  // a refresh of that newest token is running
};

// One look at the registry under its lock.
TokenLook look_up_token(AppState& st, std::string_view bearer);

}  // namespace corvesta::session
