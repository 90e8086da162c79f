/*
 * Sends one HTTP request and reports how far it got: a reply, a body that failed after the
 * headers, or no answer. The header callback records the progress, and the result of the send is
 * judged against it afterwards.
 */
#include "commands/account/backend_request.hpp"

#include <algorithm>
#include <cctype>

#include "platform/text.hpp"

namespace corvesta::account {

std::optional<std::string> BackendReply::header(std::string_view name) const {
    // Only the asked name is lowered; stored names must already be lower case. With duplicates the
    // first one wins.
    std::string n = text::ascii_lower(name);
    for (const auto& [k, v] : headers)
        if (k == n) return v;
    return std::nullopt;
}

Expected<BackendReply, BackendError> send_backend(const http::Client& client, http::Request request,
                                                  BackendCall how) {
    BackendReply out;
    bool got_headers = false;
    bool skipped = false;
    // Replaces any on_headers the caller had set. It captures locals by reference, so it must not
    // run after send returns.
    request.on_headers = [&](long status, const http::Headers& headers) {
        got_headers = true;
        out.status = status;
        out.headers = headers;
        if (how.skip_error_body && (status < 200 || status > 299)) {
            skipped = true;
            return false;
        }
        return true;
    };
    auto r = client.send(request);
    // Checked before r, because stopping the transfer on purpose may look like a failed send.
    if (skipped) return out;
    if (!r)
        return std::unexpected(BackendError{got_headers ? BackendFailure::Body : BackendFailure::NoAnswer,
                                            std::move(r.error().text)});
    out.status = r->status;
    out.headers = std::move(r->headers);
    out.body = std::move(r->body);
    return out;
}

http::Request json_post(std::string url, std::string body) {
    http::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

}  // namespace corvesta::account
