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

using jsonx::Field;
using jsonx::into;
using jsonx::into_opt;
using jsonx::Node;
using jsonx::RR;

ojson or_null(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

RR<ojson> read_global_privilege(const Node& n) {
    std::string slug;
    int32_t level = 0;
    std::optional<std::string> expires_at;
    Field fields[] = {
        {"slug", into(slug, jsonx::read_string), {}},
        {"level", into(level, jsonx::read_i32), {}},
        {"expiresAt", into_opt(expires_at, jsonx::read_string), [&] { expires_at.reset(); }},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct GlobalPrivilege", fields, 2));
    return ojson{{"slug", slug}, {"level", level}, {"expiresAt", or_null(expires_at)}};
}

RR<ojson> read_server_privilege(const Node& n) {
    std::string slug, server_slug;
    int32_t level = 0;
    std::optional<std::string> expires_at;
    Field fields[] = {
        {"slug", into(slug, jsonx::read_string), {}},
        {"serverSlug", into(server_slug, jsonx::read_string), {}},
        {"level", into(level, jsonx::read_i32), {}},
        {"expiresAt", into_opt(expires_at, jsonx::read_string), [&] { expires_at.reset(); }},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct ServerPrivilege", fields, 3));
    return ojson{
        {"slug", slug}, {"serverSlug", server_slug}, {"level", level}, {"expiresAt", or_null(expires_at)}};
}

RR<ojson> read_playtime_server(const Node& n) {
    std::string server_slug;
    int64_t minutes = 0;
    Field fields[] = {
        {"serverSlug", into(server_slug, jsonx::read_string), {}},
        {"minutes", into(minutes, jsonx::read_i64), {}},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct PlaytimeServer", fields, 2));
    return ojson{{"serverSlug", server_slug}, {"minutes", minutes}};
}

RR<ojson> read_user_payload_node(const Node& n) {
    std::string username;
    std::optional<double> balance;
    Field fields[] = {
        {"username", into(username, jsonx::read_string), {}},
        {"balance", into_opt(balance, jsonx::read_f64), [&] { balance.reset(); }},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct UserPayload", fields, 1));
    return ojson{{"username", username}, {"balance", balance ? ojson(*balance) : ojson(nullptr)}};
}

RR<ojson> read_user_by_token_node(const Node& n) {
    ojson user;
    Field fields[] = {{"user", into(user, read_user_payload_node), {}}};
    CV_TRY_VOID(jsonx::read_struct(n, "struct UserByTokenWrap", fields, 1));
    return user;
}

RR<ojson> read_my_privileges_node(const Node& n) {
    std::optional<ojson> global;
    std::optional<std::vector<ojson>> servers;
    auto server_list = [](const Node& v) { return jsonx::read_list(v, read_server_privilege); };
    Field fields[] = {
        {"global", into_opt(global, read_global_privilege), [&] { global.reset(); }},
        {"servers", into_opt(servers, server_list), [&] { servers.reset(); }},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct MyPrivileges", fields, 0));
    return ojson{{"global", global ? *global : ojson(nullptr)},
                {"servers", servers ? ojson(*servers) : ojson::array()}};
}

RR<ojson> read_playtime_summary_node(const Node& n) {
    int64_t total_minutes = 0, total_hours = 0;
    std::vector<ojson> per_server;
    auto server_list = [](const Node& v) { return jsonx::read_list(v, read_playtime_server); };
    Field fields[] = {
        {"totalMinutes", into(total_minutes, jsonx::read_i64), {}},
        {"totalHours", into(total_hours, jsonx::read_i64), {}},
        {"perServer", into(per_server, server_list), {}},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct PlaytimeSummary", fields, 3));
    return ojson{{"totalMinutes", total_minutes}, {"totalHours", total_hours}, {"perServer", per_server}};
}

RR<ojson> read_achievements_summary_node(const Node& n) {
    int32_t unlocked = 0, total = 0;
    Field fields[] = {
        {"unlocked", into(unlocked, jsonx::read_i32), {}},
        {"total", into(total, jsonx::read_i32), {}},
    };
    CV_TRY_VOID(jsonx::read_struct(n, "struct AchievementsSummary", fields, 2));
    return ojson{{"unlocked", unlocked}, {"total", total}};
}

// The common request: origin + path, the token as bearer, the answer read by its record.
Result<ojson> fetch(AppState& st, std::string_view path, const std::string& token,
                    Result<ojson> (*read)(const json&), std::optional<std::string> json_body = std::nullopt) {
    std::string url = backend_url_trimmed(path);
    http::Request req;
    if (json_body) {
        req = json_post(std::move(url), std::move(*json_body));
    } else {
        req.url = std::move(url);
    }
    req.headers.emplace_back("Authorization", "Bearer " + token);
    auto reply =
        send_backend(make_client(st, ClientKind::Interface), std::move(req), {.skip_error_body = true});
    if (!reply) {
        if (reply.error().stage == BackendFailure::NoAnswer)
            return fail(fmt::format("network: {}", reply.error().text));
        return fail(fmt::format("parse: {}", reply.error().text));
    }
    if (reply->status < 200 || reply->status > 299)
        return fail(fmt::format("HTTP {}", http::status_text(reply->status)));
    auto parsed = jsonx::parse_strict(reply->body);
    if (!parsed) return fail(fmt::format("parse: {}", parsed.error()));
    auto record = read(*parsed);
    if (!record) return fail(fmt::format("parse: {}", record.error()));
    return record;
}

}  // namespace

Result<ojson> read_user_payload(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_user_payload_node);
}

Result<ojson> read_user_by_token(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_user_by_token_node);
}

Result<ojson> read_my_privileges(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_my_privileges_node);
}

Result<ojson> read_playtime_summary(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_playtime_summary_node);
}

Result<ojson> read_achievements_summary(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_achievements_summary_node);
}

Result<ojson> get_me(const Args& a, CommandContext& ctx) {
    std::string token = CV_TRY(a.text("accessToken"));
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

}  // namespace corvesta::account

CV_COMMAND_FAMILY(me) {
    using namespace corvesta::account;
    t.add("get_me", CommandMode::Task, account::get_me);
    t.add("get_my_privileges", CommandMode::Task, account::get_my_privileges);
    t.add("get_my_playtime", CommandMode::Task, account::get_my_playtime);
    t.add("get_my_achievements_summary", CommandMode::Task, account::get_my_achievements_summary);
}
