/*
 * Forwards to the state's one TokenRegistry and keeps nothing itself; the wait runs on the calling
 * thread with the registry's default limit, so callers must be able to block.
 */
#include "commands/session/token_access.hpp"

#include "commands/session/state_records.hpp"
#include "commands/session/token_registry.hpp"

namespace corvesta::session {

std::string resolve_current_token(AppState& st, std::string_view token) {
    return st.get<TokenRegistry>().resolve_current_token(token);
}

std::optional<std::string> await_token_replacement(AppState& st, std::string_view bearer,
                                                   std::string_view used, const std::function<bool()>& stop) {
    return st.get<TokenRegistry>().await_replacement_of(bearer, used, stop);
}

}  // namespace corvesta::session
