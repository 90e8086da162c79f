/*
 * Turns the loosely typed arguments of a launch call into one checked LaunchRequest. Each argument
 * is read by its own typed reader, the two nested records through the functions in the unnamed
 * namespace, and the first failure returns at once. The order of the reads is therefore the order
 * in which errors are reported, and moving one changes which error a caller sees.
 */
#include "commands/launch/request_args.hpp"

#include <fmt/format.h>

namespace corvesta::launch {

namespace {

// `LaunchPlayer`: an object (required members looked for in the order username, uuid,
// accessToken) or an array [username, uuid, accessToken, xuid?, userType?].
Result<LaunchPlayer> read_launch_player(const json& v) {
    LaunchPlayer p;
    // Three elements are enough for the array form because the two members after them are
    // optional; their order here is their position in the array.
    jsonx::Record r("struct LaunchPlayer", {.array_at_least = 3, .long_array_as_short = true});
    r.req("username", p.username)
        .req("uuid", p.uuid)
        .req("accessToken", p.access_token)
        .opt("xuid", p.xuid)
        .opt("userType", p.user_type);
    CV_TRY_VOID(r.read(v));
    return p;
}

// `JreChoice`: {"kind": "bundled" | "system_auto" | "system_path", "path" for system_path}.
Result<JreChoice> read_jre_choice(const json& v) {
    constexpr std::string_view kName = "internally tagged enum JreChoice";
    std::string kind;
    // Only the kind is asked for in this first pass, so a missing path cannot fail a choice that
    // has no use for one.
    CV_TRY_VOID(jsonx::Record(kName).req("kind", kind).read(v));
    JreChoice c;
    if (kind == "bundled") {
        c.kind = JreChoiceKind::Bundled;
    } else if (kind == "system_auto") {
        c.kind = JreChoiceKind::SystemAuto;
    } else if (kind == "system_path") {
        c.kind = JreChoiceKind::SystemPath;
        // A second pass over the same value, now with the path required: {"kind": "system_path"}
        // alone fails here.
        CV_TRY_VOID(jsonx::Record(kName).req("path", c.path).read(v));
    } else {
        return fail(fmt::format(
            "unknown variant `{}`, expected one of `bundled`, `system_auto`, `system_path`", kind));
    }
    return c;
}

}  // namespace

Result<LaunchRequest> read_launch_request(const Args& a) {
    std::string slug = CV_TRY(a.text("slug"));
    auto version_label = CV_TRY(a.opt_text("versionLabel"));
    auto bearer = CV_TRY(a.text("bearer"));
    auto player = CV_TRY(a.record("player", read_launch_player));
    auto jre_choice = CV_TRY(a.opt_record("jreChoice", read_jre_choice));
    auto ram_mb = CV_TRY(a.opt_integer<uint32_t>("ramMb"));
    auto fullscreen = CV_TRY(a.opt_record("fullscreen", jsonx::read_value<bool>));
    auto auto_join_server = CV_TRY(a.opt_text("autoJoinServer"));
    // The slug's rule comes after the arguments' shapes: a missing argument is named first.
    return LaunchRequest{.slug = CV_TRY(catalog::BuildSlug::check(slug)),
                         .version_label = std::move(version_label),
                         .bearer = std::move(bearer),
                         .player = std::move(player),
                         .jre_choice = std::move(jre_choice),
                         .ram_mb = ram_mb,
                         .fullscreen = fullscreen,
                         .auto_join_server = std::move(auto_join_server)};
}

}  // namespace corvesta::launch
