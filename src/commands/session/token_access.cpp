#include "commands/session/token_access.hpp"

namespace corvesta::session {

// The registry of replaced tokens is not part of this build yet: every token is its own newest.
TokenLook look_up_token(AppState&, std::string_view bearer) {
    return {std::string(bearer), false};
}

}  // namespace corvesta::session
