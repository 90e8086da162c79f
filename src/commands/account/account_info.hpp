// Account information of the signed-in player (user, privileges, playtime, achievements);
// commands run as tasks.
#pragma once

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::account {

// Readers of the backend's records: the record as the interface gets it, or the reader's text.
// An object or an array of the values in field order is accepted.
Result<ojson> read_user_by_token(const json& v);  // answers the inner UserPayload
Result<ojson> read_my_privileges(const json& v);
Result<ojson> read_playtime_summary(const json& v);
Result<ojson> read_achievements_summary(const json& v);

}  // namespace corvesta::account
