// The account service: its client, the records read from its answers, and the mapping of an
// answer to a LoginResult; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account/login_result.hpp"
#include "core/app_state.hpp"
#include "platform/net/http.hpp"

namespace corvesta::account {

// A new client for one account-service request (connect 20 s, read 30 s, 8 idle per host,
// the TLS pins when configured).
http::Client yggdrasil_client(AppState& st);
// The same settings with a whole-request limit.
http::Client yggdrasil_client_with_total(AppState& st, std::chrono::milliseconds total);

struct YggdrasilProfile {
    std::optional<std::string> id;
    std::optional<std::string> name;
};

struct YggdrasilAuthResponse {
    std::optional<std::string> access_token;
    std::optional<std::string> client_token;
    std::optional<YggdrasilProfile> selected_profile;
};

struct YggdrasilErrorBody {
    std::optional<std::string> error;
    std::optional<std::string> error_message;
    std::optional<std::string> cause;
    std::optional<std::string> recovery_token;
    std::optional<std::string> masked_email;
};

// Strict reading (a key given twice is a fault, unknown keys skipped, null counts as absent);
// the error is the JSON reader's description.
Result<YggdrasilAuthResponse> read_auth_response(std::string_view text);
Result<YggdrasilErrorBody> read_error_body(std::string_view text);

LoginSuccess session_from_auth_response(const YggdrasilAuthResponse& a);

// The answer to a 400/401/403 of a sign-in request, chosen by the error body's cause.
LoginResult login_result_for_refusal(std::string_view body);

// One JSON POST to the service. `sent` false: no response arrived (the text is the client's
// description); true: the headers arrived but the body could not be read.
struct Exchange {
    long status = 0;
    std::string body;  // invalid UTF-8 replaced by U+FFFD
};
struct ExchangeError {
    bool headers_arrived = false;
    std::string text;
};
Expected<Exchange, ExchangeError> post_json(const http::Client& client, const std::string& url,
                                            const std::string& body,
                                            const runtime::CancelToken* cancel = nullptr);

// The sign-in commands' rejections of a failed exchange.
std::string exchange_error_text(const ExchangeError& e);

}  // namespace corvesta::account
