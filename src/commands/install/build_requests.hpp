// The authenticated GET with retries that the build record and the manifest requests share,
// and the failure texts of the install's network stages; task runtime (blocking calls).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.hpp"
#include "core/launch_error.hpp"
#include "core/launch_state.hpp"
#include "platform/net/http.hpp"

namespace corvesta::install {

// Largest answer body read into memory; above it the request fails as a network error.
inline constexpr size_t kMaxBodyBytes = 64u << 20;

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_escape_component(std::string_view s);

// The error text followed by its causes (at most 6 looked at), empty and repeated texts
// skipped, joined with " ← ".
std::string error_chain_text(const std::vector<std::string>& chain);

// `stage_failure_text`: the refusal "Стадия {}: {}" with its status, AuthExpired for 401 and 403
// (shown as "AUTH_EXPIRED: Стадия {}: {} (HTTP {})"); writes the "отказ стадии" log line.
LaunchError stage_failure_text(std::string_view stage, long status, std::string_view body);

// A transport error as a chain of texts: what failed, then the transport's own words.
std::vector<std::string> transport_chain(const http::Error& e);

enum class TokenWait { Cancelled, Newer, None };

// `await_cancel_or_token_change` after a refusal of `used` (the newest token of `bearer` then):
// the cancel first, then a successor of the token, waited for while a refresh is in flight.
TokenWait await_cancel_or_token_change(CommandContext& ctx, const CancelScope& cancel,
                                       std::string_view bearer, const std::string& used);

struct BodyAnswer {
    long status = 0;
    std::string body;  // invalid UTF-8 replaced
};

// Runs the request scheme: cancel points, token renewal, retries with 800/2400/7200 ms pauses,
// the 401 wait for a newer token. Answers a 2xx body or the stage's LaunchError.
LaunchExpected<BodyAnswer> authed_get_body(CommandContext& ctx, const http::Client& client,
                                           const std::string& url, std::string_view bearer,
                                           std::string_view stage, int attempts, const CancelScope& cancel);

// The body read by a record reader; a reader's failure is a Network "json parse" error.
LaunchError parse_failure(std::string_view stage, const std::string& url, long status,
                          std::string_view reader_error, std::string_view body);

template <class T, class Reader>
LaunchExpected<T> authed_get_with_retry(CommandContext& ctx, const http::Client& client,
                                        const std::string& url, std::string_view bearer,
                                        std::string_view stage, int attempts, const CancelScope& cancel,
                                        Reader&& reader) {
    auto answer = CV_TRY(authed_get_body(ctx, client, url, bearer, stage, attempts, cancel));
    auto value = reader(answer.body);
    if (!value) return std::unexpected(parse_failure(stage, url, answer.status, value.error(), answer.body));
    return std::move(*value);
}

}  // namespace corvesta::install
