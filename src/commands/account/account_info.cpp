/*
 * Answers four commands about the signed-in player by asking the backend and passing on a checked
 * copy of its JSON. A command takes the access token from its arguments and hands fetch a path and
 * a record reader; fetch sends the request, sorts failures by stage and runs the reader on the
 * body. The readers rebuild the JSON field by field, so the interface gets just the keys named
 * here, in a fixed order. No state is kept between calls.
 */
#include "commands/account/account_info.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/json_record.hpp"

namespace corvesta::account {

namespace {

using jsonx::Node;
using jsonx::Record;
using jsonx::RR;

// Writes an absent value as an explicit null, so the key is present in the answer whether or not
// the backend sent it.
ojson or_null(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

RR<ojson> read_global_privilege(const Node& n) {
    std::string slug;
    int32_t level = 0;
    std::optional<std::string> expires_at;
    // The minimum equals the number of required fields, so the array form may leave off the
    // trailing optional one: ["vip", 3] reads like an object without expiresAt.
    Record r("struct GlobalPrivilege", {.array_at_least = 2});
    r.req("slug", slug).req("level", level).opt("expiresAt", expires_at);
    CV_TRY_VOID(r.read(n));
    return ojson{{"slug", slug}, {"level", level}, {"expiresAt", or_null(expires_at)}};
}

RR<ojson> read_server_privilege(const Node& n) {
    std::string slug, server_slug;
    int32_t level = 0;
    std::optional<std::string> expires_at;
    Record r("struct ServerPrivilege", {.array_at_least = 3});
    // The order of these calls is the order of values in the array form: slug, serverSlug, level,
    // expiresAt. Moving one changes which value lands in which variable.
    r.req("slug", slug).req("serverSlug", server_slug).req("level", level).opt("expiresAt", expires_at);
    CV_TRY_VOID(r.read(n));
    return ojson{
        {"slug", slug}, {"serverSlug", server_slug}, {"level", level}, {"expiresAt", or_null(expires_at)}};
}

RR<ojson> read_playtime_server(const Node& n) {
    std::string server_slug;
    int64_t minutes = 0;
    Record r("struct PlaytimeServer", {.array_at_least = 2});
    r.req("serverSlug", server_slug).req("minutes", minutes);
    CV_TRY_VOID(r.read(n));
    return ojson{{"serverSlug", server_slug}, {"minutes", minutes}};
}

RR<ojson> read_user_payload_node(const Node& n) {
    std::string username;
    std::optional<double> balance;
    // A balance is optional and comes out as null when missing, which keeps "unknown" apart from a
    // real 0.
    Record r("struct UserPayload", {.array_at_least = 1});
    r.req("username", username).opt("balance", balance);
    CV_TRY_VOID(r.read(n));
    return ojson{{"username", username}, {"balance", balance ? ojson(*balance) : ojson(nullptr)}};
}

RR<ojson> read_user_by_token_node(const Node& n) {
    ojson user;
    Record r("struct UserByTokenWrap", {.array_at_least = 1});
    r.req("user", user, read_user_payload_node);
    CV_TRY_VOID(r.read(n));
    // The wrapper is dropped here: {"user": {"username": "a"}} is answered as {"username": "a",
    // "balance": null}.
    return user;
}

RR<ojson> read_my_privileges_node(const Node& n) {
    std::optional<ojson> global;
    std::optional<std::vector<ojson>> servers;
    auto server_list = [](const Node& v) { return jsonx::read_list(v, read_server_privilege); };
    // Both fields are optional, so even an empty object is a valid record and means no privileges.
    Record r("struct MyPrivileges", {.array_at_least = 0});
    r.opt("global", global, read_global_privilege).opt("servers", servers, server_list);
    CV_TRY_VOID(r.read(n));
    // The two absences differ in form: a missing global becomes null, a missing servers list
    // becomes an empty array that the interface can loop over.
    return ojson{{"global", global ? *global : ojson(nullptr)},
                 {"servers", servers ? ojson(*servers) : ojson::array()}};
}

RR<ojson> read_playtime_summary_node(const Node& n) {
    int64_t total_minutes = 0, total_hours = 0;
    std::vector<ojson> per_server;
    auto server_list = [](const Node& v) { return jsonx::read_list(v, read_playtime_server); };
    Record r("struct PlaytimeSummary", {.array_at_least = 3});
    // The hours are taken from the backend as sent, not worked out from totalMinutes, so the two
    // need not agree under any rounding rule assumed here.
    r.req("totalMinutes", total_minutes)
        .req("totalHours", total_hours)
        .req("perServer", per_server, server_list);
    CV_TRY_VOID(r.read(n));
    return ojson{{"totalMinutes", total_minutes}, {"totalHours", total_hours}, {"perServer", per_server}};
}

RR<ojson> read_achievements_summary_node(const Node& n) {
    int32_t unlocked = 0, total = 0;
    Record r("struct AchievementsSummary", {.array_at_least = 2});
    r.req("unlocked", unlocked).req("total", total);
    CV_TRY_VOID(r.read(n));
    return ojson{{"unlocked", unlocked}, {"total", total}};
}

// The common request: origin + path, the token as bearer, the answer read by its record.
Result<ojson> fetch(AppState& st, std::string_view path, const std::string& token,
                    Result<ojson> (*read)(const json&), std::optional<std::string> json_body = std::nullopt) {
    // The trimmed form fits because the paths given by the commands below start with '/'.
    std::string url = backend_url_trimmed(path);
    http::Request req;
    // A body turns the request into a JSON POST; without one, just the address is set and the
    // method stays at the Request default.
    if (json_body) {
        req = json_post(std::move(url), std::move(*json_body));
    } else {
        req.url = std::move(url);
    }
    // Added after the branch because json_post returns a whole new request, which would replace
    // headers set earlier.
    req.headers.emplace_back("Authorization", "Bearer " + token);
    auto reply =
        send_backend(make_client(st, ClientKind::Interface), std::move(req), {.skip_error_body = true});
    // Must come before the status check, since there is no reply to look at on failure. No answer
    // at all is reported as "network: ", a body that broke off as "parse: ".
    if (!reply) {
        if (reply.error().stage == BackendFailure::NoAnswer)
            return fail(fmt::format("network: {}", reply.error().text));
        return fail(fmt::format("parse: {}", reply.error().text));
    }
    // An error status arrives here as a normal reply with an empty body, because skip_error_body
    // was set; the message can therefore carry the status but no text from the backend.
    if (reply->status < 200 || reply->status > 299)
        return fail(fmt::format("HTTP {}", http::status_text(reply->status)));
    auto parsed = jsonx::parse_strict(reply->body);
    if (!parsed) return fail(fmt::format("parse: {}", parsed.error()));
    // The JSON may be well formed and still not fit the record, for instance when a required field
    // is missing; both cases share the "parse: " prefix.
    auto record = read(*parsed);
    if (!record) return fail(fmt::format("parse: {}", record.error()));
    return record;
}

}  // namespace

// Adapts the node reader to a function over plain json, the shape of fetch's read parameter; the
// node form is what nested records need.
Result<ojson> read_user_by_token(const json& v) {
    return jsonx::read_record(v, read_user_by_token_node);
}

Result<ojson> read_my_privileges(const json& v) {
    return jsonx::read_record(v, read_my_privileges_node);
}

Result<ojson> read_playtime_summary(const json& v) {
    return jsonx::read_record(v, read_playtime_summary_node);
}

Result<ojson> read_achievements_summary(const json& v) {
    return jsonx::read_record(v, read_achievements_summary_node);
}

namespace {

Result<ojson> get_me(const Args& a, CommandContext& ctx) {
    // A missing or unsuitable argument returns here, before any request is made.
    std::string token = CV_TRY(a.text("accessToken"));
    // The token travels twice, as the bearer header and as accessToken in the body, and the body
    // makes this the one POST among the four commands.
    return fetch(ctx.state, "/api/v1/launcher/user-by-token", token, read_user_by_token,
                 jsonx::compact(json{{"accessToken", token}}));
}

Result<ojson> get_my_privileges(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch(ctx.state, "/api/v1/launcher/me/privileges", token, read_my_privileges);
}

Result<ojson> get_my_playtime(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch(ctx.state, "/api/v1/launcher/me/playtime", token, read_playtime_summary);
}

Result<ojson> get_my_achievements_summary(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch(ctx.state, "/api/v1/launcher/me/achievements/summary", token, read_achievements_summary);
}

}  // namespace

}  // namespace corvesta::account

CV_COMMAND_FAMILY(account_info) {
    using namespace corvesta::account;
    // These run as tasks because fetch blocks its thread until the backend answers or a time-out
    // ends the request.
    t.add("get_me", CommandMode::Task, account::get_me);
    t.add("get_my_privileges", CommandMode::Task, account::get_my_privileges);
    t.add("get_my_playtime", CommandMode::Task, account::get_my_playtime);
    t.add("get_my_achievements_summary", CommandMode::Task, account::get_my_achievements_summary);
}
