#include "commands/account/account_info.hpp"

#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "commands/account/backend_request.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"

namespace corvesta::account {

namespace {

// One record read by its field list, from an object (by key) or an array (by position).
class Record {
  public:
    Record(const json& v, std::string_view name, std::initializer_list<std::string_view> keys)
        : v_(v), name_(fmt::format("struct {}", name)), keys_(keys) {}

    Status check() const {
        if (v_.is_object()) return {};
        if (v_.is_array()) {
            if (v_.size() > keys_.size())
                return fail(fmt::format("invalid length {}, expected fewer elements in array", v_.size()));
            return {};
        }
        return fail(jsonx::invalid_type(v_, name_));
    }

    Result<const json*> required(std::string_view key) const {
        if (v_.is_array()) {
            size_t i = index(key);
            if (i >= v_.size())
                return fail(fmt::format("invalid length {}, expected {} with {} elements", v_.size(), name_,
                                        keys_.size()));
            return &v_[i];
        }
        auto it = v_.find(key);
        if (it == v_.end()) return fail(fmt::format("missing field `{}`", key));
        return &*it;
    }

    // Absent or null.
    const json* optional(std::string_view key) const {
        const json* f = nullptr;
        if (v_.is_array()) {
            size_t i = index(key);
            if (i < v_.size()) f = &v_[i];
        } else if (auto it = v_.find(key); it != v_.end()) {
            f = &*it;
        }
        return f && !f->is_null() ? f : nullptr;
    }

    Result<std::string> text(std::string_view key) const { return jsonx::as_string(*CV_TRY(required(key))); }
    Result<ojson> opt_text(std::string_view key) const {
        const json* f = optional(key);
        if (!f) return ojson(nullptr);
        return ojson(CV_TRY(jsonx::as_string(*f)));
    }
    template <class T>
    Result<T> integer(std::string_view key) const {
        return jsonx::as_integer<T>(*CV_TRY(required(key)));
    }

  private:
    size_t index(std::string_view key) const {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i] == key) return i;
        return keys_.size();
    }

    const json& v_;
    std::string name_;
    std::vector<std::string_view> keys_;
};

template <class Reader>
Result<ojson> read_list(const json& v, Reader read) {
    if (!v.is_array()) return fail(jsonx::invalid_type(v, "a sequence"));
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(CV_TRY(read(e)));
    return out;
}

Result<ojson> read_global_privilege(const json& v) {
    Record r(v, "GlobalPrivilege", {"slug", "level", "expiresAt"});
    CV_TRY_VOID(r.check());
    // Fields are read into locals first: an early return from inside a braced list would leak.
    std::string slug = CV_TRY(r.text("slug"));
    int32_t level = CV_TRY(r.integer<int32_t>("level"));
    ojson expires_at = CV_TRY(r.opt_text("expiresAt"));
    return ojson{{"slug", slug}, {"level", level}, {"expiresAt", expires_at}};
}

Result<ojson> read_server_privilege(const json& v) {
    Record r(v, "ServerPrivilege", {"slug", "serverSlug", "level", "expiresAt"});
    CV_TRY_VOID(r.check());
    std::string slug = CV_TRY(r.text("slug"));
    std::string server_slug = CV_TRY(r.text("serverSlug"));
    int32_t level = CV_TRY(r.integer<int32_t>("level"));
    ojson expires_at = CV_TRY(r.opt_text("expiresAt"));
    return ojson{{"slug", slug}, {"serverSlug", server_slug}, {"level", level}, {"expiresAt", expires_at}};
}

Result<ojson> read_playtime_server(const json& v) {
    Record r(v, "PlaytimeServer", {"serverSlug", "minutes"});
    CV_TRY_VOID(r.check());
    std::string server_slug = CV_TRY(r.text("serverSlug"));
    int64_t minutes = CV_TRY(r.integer<int64_t>("minutes"));
    return ojson{{"serverSlug", server_slug}, {"minutes", minutes}};
}

// The common request: origin + path, the token as bearer, the answer read by its record.
Result<ojson> fetch(std::string_view path, const std::string& token, Result<ojson> (*read)(const json&),
                    std::optional<std::string> json_body = std::nullopt) {
    std::string url = backend_url_trimmed(path);
    http::Request req;
    if (json_body) {
        req = json_post(std::move(url), std::move(*json_body));
    } else {
        req.url = std::move(url);
    }
    req.headers.emplace_back("Authorization", "Bearer " + token);
    auto reply = send_backend(make_client(ClientKind::Interface), std::move(req), {.skip_error_body = true});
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
    Record r(v, "UserPayload", {"username", "balance"});
    CV_TRY_VOID(r.check());
    std::string username = CV_TRY(r.text("username"));
    ojson balance = nullptr;
    if (const json* b = r.optional("balance")) balance = CV_TRY(jsonx::as_number(*b));
    return ojson{{"username", username}, {"balance", balance}};
}

Result<ojson> read_user_by_token(const json& v) {
    Record r(v, "UserByTokenWrap", {"user"});
    CV_TRY_VOID(r.check());
    return read_user_payload(*CV_TRY(r.required("user")));
}

Result<ojson> read_my_privileges(const json& v) {
    Record r(v, "MyPrivileges", {"global", "servers"});
    CV_TRY_VOID(r.check());
    ojson global = nullptr;
    if (const json* g = r.optional("global")) global = CV_TRY(read_global_privilege(*g));
    ojson servers = ojson::array();
    if (const json* s = r.optional("servers")) servers = CV_TRY(read_list(*s, read_server_privilege));
    return ojson{{"global", global}, {"servers", servers}};
}

Result<ojson> read_playtime_summary(const json& v) {
    Record r(v, "PlaytimeSummary", {"totalMinutes", "totalHours", "perServer"});
    CV_TRY_VOID(r.check());
    int64_t total_minutes = CV_TRY(r.integer<int64_t>("totalMinutes"));
    int64_t total_hours = CV_TRY(r.integer<int64_t>("totalHours"));
    ojson per_server = CV_TRY(read_list(*CV_TRY(r.required("perServer")), read_playtime_server));
    return ojson{{"totalMinutes", total_minutes}, {"totalHours", total_hours}, {"perServer", per_server}};
}

Result<ojson> read_achievements_summary(const json& v) {
    Record r(v, "AchievementsSummary", {"unlocked", "total"});
    CV_TRY_VOID(r.check());
    int32_t unlocked = CV_TRY(r.integer<int32_t>("unlocked"));
    int32_t total = CV_TRY(r.integer<int32_t>("total"));
    return ojson{{"unlocked", unlocked}, {"total", total}};
}

Result<ojson> get_me(const Args& a, CommandContext&) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch("/api/v1/launcher/user-by-token", token, read_user_by_token,
                 jsonx::compact(json{{"accessToken", token}}));
}

Result<ojson> get_my_privileges(const Args& a, CommandContext&) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch("/api/v1/launcher/me/privileges", token, read_my_privileges);
}

Result<ojson> get_my_playtime(const Args& a, CommandContext&) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch("/api/v1/launcher/me/playtime", token, read_playtime_summary);
}

Result<ojson> get_my_achievements_summary(const Args& a, CommandContext&) {
    std::string token = CV_TRY(a.text("accessToken"));
    return fetch("/api/v1/launcher/me/achievements/summary", token, read_achievements_summary);
}

}  // namespace corvesta::account

CV_COMMAND_FAMILY(me) {
    using namespace corvesta::account;
    t.add("get_me", CommandMode::Task, account::get_me);
    t.add("get_my_privileges", CommandMode::Task, account::get_my_privileges);
    t.add("get_my_playtime", CommandMode::Task, account::get_my_playtime);
    t.add("get_my_achievements_summary", CommandMode::Task, account::get_my_achievements_summary);
}
