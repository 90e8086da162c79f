// One backend request of the account commands, telling a request that got no answer apart from
// an answer whose body could not be read; any thread.
#pragma once

#include <expected>
#include <string>

#include "platform/net/http.hpp"
#include "platform/result.hpp"

namespace corvesta::account {

struct BackendReply {
    long status = 0;
    http::Headers headers;  // names in lower case
    std::string body;       // empty when the body was skipped
    std::optional<std::string> header(std::string_view name) const;
};

enum class BackendFailure {
    NoAnswer,  // not sent, or no status and headers arrived
    Body,      // the status arrived, the body did not
};

struct BackendError {
    BackendFailure stage;
    std::string text;  // the client's description
};

struct BackendCall {
    // Answers with an empty body as soon as the status is outside 200..299.
    bool skip_error_body = false;
};

Expected<BackendReply, BackendError> send_backend(const http::Client& client, http::Request request,
                                                  BackendCall how = {});

// A JSON body request: POST with Content-Type application/json.
http::Request json_post(std::string url, std::string body);

}  // namespace corvesta::account
