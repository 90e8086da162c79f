#include "commands/launch/request_args.hpp"

#include <fmt/format.h>

namespace corvesta::launch {

namespace {

Result<std::optional<std::string>> opt_text_member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(CV_TRY(jsonx::as_string(*it)));
}

Result<std::string> text_member(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
    return jsonx::as_string(*it);
}

}  // namespace

Result<LaunchPlayer> read_launch_player(const json& v) {
    LaunchPlayer p;
    if (v.is_array()) {
        if (v.size() < 3 || v.size() > 5)
            return fail(
                fmt::format("invalid length {}, expected struct LaunchPlayer with 5 elements", v.size()));
        p.username = CV_TRY(jsonx::as_string(v[0]));
        p.uuid = CV_TRY(jsonx::as_string(v[1]));
        p.access_token = CV_TRY(jsonx::as_string(v[2]));
        auto opt = [&](size_t i) -> Result<std::optional<std::string>> {
            if (v.size() <= i || v[i].is_null()) return std::optional<std::string>{};
            return std::optional<std::string>(CV_TRY(jsonx::as_string(v[i])));
        };
        p.xuid = CV_TRY(opt(3));
        p.user_type = CV_TRY(opt(4));
        return p;
    }
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "struct LaunchPlayer"));
    p.username = CV_TRY(text_member(v, "username"));
    p.uuid = CV_TRY(text_member(v, "uuid"));
    p.access_token = CV_TRY(text_member(v, "accessToken"));
    p.user_type = CV_TRY(opt_text_member(v, "userType"));
    p.xuid = CV_TRY(opt_text_member(v, "xuid"));
    return p;
}

Result<JreChoice> read_jre_choice(const json& v) {
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "internally tagged enum JreChoice"));
    auto kind_it = v.find("kind");
    if (kind_it == v.end()) return fail("missing field `kind`");
    std::string kind = CV_TRY(jsonx::as_string(*kind_it));
    JreChoice c;
    if (kind == "bundled") {
        c.kind = JreChoiceKind::Bundled;
    } else if (kind == "system_auto") {
        c.kind = JreChoiceKind::SystemAuto;
    } else if (kind == "system_path") {
        c.kind = JreChoiceKind::SystemPath;
        c.path = CV_TRY(text_member(v, "path"));
    } else {
        return fail(fmt::format(
            "unknown variant `{}`, expected one of `bundled`, `system_auto`, `system_path`", kind));
    }
    return c;
}

Result<LaunchRequest> read_launch_request(const Args& a) {
    LaunchRequest r;
    r.slug = CV_TRY(a.text("slug"));
    r.version_label = CV_TRY(a.opt_text("versionLabel"));
    r.bearer = CV_TRY(a.text("bearer"));
    r.player = CV_TRY(a.record("player", read_launch_player));
    r.jre_choice = CV_TRY(a.opt_record("jreChoice", read_jre_choice));
    r.ram_mb = CV_TRY(a.opt_integer<uint32_t>("ramMb"));
    r.fullscreen = CV_TRY(a.opt_record("fullscreen", jsonx::as_bool));
    r.auto_join_server = CV_TRY(a.opt_text("autoJoinServer"));
    return r;
}

}  // namespace corvesta::launch
