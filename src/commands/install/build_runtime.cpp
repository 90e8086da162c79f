/*
 * Reads the backend's build record into a `BuildRuntime`, writes it back as JSON in a fixed key
 * order, and fetches it for the command registered at the end. Text and already parsed values
 * share one node reader, so both routes accept the same records. The core members are required and
 * fail the whole read, while the `b1` flags, features and uihost bundle are held as raw JSON first
 * and can only end up empty. The command checks the slug, then the fetch builds the address and
 * hands the text reader to the shared retrying request.
 */
#include "commands/install/build_runtime.hpp"

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/install/build_requests.hpp"
#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

using jsonx::Node;
using jsonx::Record;
using jsonx::RR;

namespace {

RR<JreEntry> read_jre_entry(const Node& n) {
    JreEntry e;
    Record r("struct JreEntry", {.array_at_least = 4});
    r.req("sha256Hex", e.sha256_hex)
        .req("url", e.url)
        .req("topDir", e.top_dir)
        .req("sizeBytes", e.size_bytes);
    CV_TRY_VOID(r.read(n));
    return e;
}

// A platform given twice keeps the later entry.
RR<std::map<std::string, JreEntry>> read_jre_per_os(const Node& n) {
    return jsonx::read_map(n, read_jre_entry);
}

RR<JreBundleInfo> read_jre_bundle(const Node& n) {
    JreBundleInfo b;
    Record r("struct JreBundleInfo", {.array_at_least = 1});
    r.req("perOs", b.per_os, read_jre_per_os);
    CV_TRY_VOID(r.read(n));
    return b;
}

// Upper case is refused, not folded: a key such as "Dark_Mode" is dropped by
// `add_launcher_feature`.
bool is_feature_key_char(char c) {
    return (c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z');
}

// The part before the first dot: no hyphen and no "*", unlike the part after it. Upper case fails
// here, so the caller lowers the text first.
bool is_route_id(std::string_view s) {
    if (s.empty() || s.size() > 40) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// "*" passes only on its own. A dot is refused, so "a.b.c", split at its first dot into "a" and
// "b.c", is not a route.
bool is_route_part(std::string_view s) {
    if (s == "*") return true;
    if (s.empty() || s.size() > 40) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// All four members may be missing, so an entry can read well and still hold nothing; whoever uses
// it must test each one.
RR<UihostEntry> read_uihost_entry(const Node& n) {
    UihostEntry e;
    Record r("struct UihostEntry", {.array_at_least = 0});
    r.opt("url", e.url)
        .opt("manifestB64", e.manifest_b64)
        .opt("sig", e.sig)
        .opt("signedThumbprint", e.signed_thumbprint);
    CV_TRY_VOID(r.read(n));
    return e;
}

RR<UihostBundleInfo> read_uihost_bundle(const Node& n) {
    UihostBundleInfo b;
    Record r("struct UihostBundleInfo", {.array_at_least = 0});
    // Without "perOs" the bundle still counts as present, with an empty map, and is written as an
    // object instead of null.
    r.opt("perOs", b.per_os, [](const Node& v) { return jsonx::read_map(v, read_uihost_entry); });
    CV_TRY_VOID(r.read(n));
    return b;
}

ojson jre_bundle_json(const JreBundleInfo& b) {
    ojson per_os = ojson::object();
    for (const auto& [key, e] : b.per_os)
        per_os[key] = ojson{
            {"sha256Hex", e.sha256_hex}, {"url", e.url}, {"topDir", e.top_dir}, {"sizeBytes", e.size_bytes}};
    return ojson{{"perOs", per_os}};
}

// A missing text becomes an explicit null, so the key stays in the answer.
ojson opt_text(const std::optional<std::string>& s) {
    return s ? ojson(*s) : ojson(nullptr);
}

RR<BuildRuntime> read_build_runtime_node(const Node& n) {
    BuildRuntime r;
    // Free-form members, read by their own lenient readers once the record reads (null reads
    // as left out).
    std::optional<json> b1, features, uihost;
    Record rec("struct BuildRuntime", {.array_at_least = 10});
    rec.req("buildId", r.build_id)
        .req("slug", r.slug)
        .req("versionLabel", r.version_label)
        .req("mcVersion", r.mc_version)
        .req("loader", r.loader)
        .req("loaderVersion", r.loader_version)
        .req("javaMajor", r.java_major)
        .req("versionJson", r.version_json)
        .req("jreBundle", r.jre_bundle, read_jre_bundle)
        .req("manifestUrl", r.manifest_url)
        .opt("b1", b1)
        .opt("launcherFeatures", features)
        .opt("uihostBundle", uihost);
    CV_TRY_VOID(rec.read(n));
    // A value that is not an object gives no flags, the same as a record without the member.
    if (b1) r.b1 = b1_flags_from_json(*b1);
    if (features) r.launcher_features = launcher_features_from_json(*features);
    // A bundle that fails to read is left out, and the rest of the record stays usable.
    if (uihost)
        if (auto u = uihost_bundle_from_json(*uihost)) r.uihost_bundle = std::move(*u);
    return r;
}

}  // namespace

Result<BuildRuntime> read_build_runtime(std::string_view text) {
    return jsonx::read_record_text(text, read_build_runtime_node);
}

Result<BuildRuntime> build_runtime_from_json(const json& v) {
    return jsonx::read_record(v, read_build_runtime_node);
}

namespace {

// The record with its keys in the declared order (the command's answer).
ojson build_runtime_ojson(const BuildRuntime& r) {
    // The order of these assignments is the order of the keys in the output, so moving a line
    // changes the written text.
    ojson o;
    o["buildId"] = r.build_id;
    o["slug"] = r.slug;
    o["versionLabel"] = r.version_label;
    o["mcVersion"] = r.mc_version;
    o["loader"] = r.loader;
    o["loaderVersion"] = r.loader_version;
    o["javaMajor"] = r.java_major;
    o["versionJson"] = ojson(r.version_json);
    o["jreBundle"] = jre_bundle_json(r.jre_bundle);
    o["manifestUrl"] = r.manifest_url;
    if (r.b1) {
        o["b1"] = ojson{{"mode", r.b1->mode}, {"routesOff", r.b1->routes_off}};
    } else {
        o["b1"] = nullptr;
    }
    ojson features = ojson::object();
    // The set holds enabled keys only, so each is written as true; `launcher_features_from_json`
    // reads this form back to the same set.
    for (const auto& k : r.launcher_features) features[k] = true;
    o["launcherFeatures"] = features;
    if (r.uihost_bundle) {
        ojson per_os = ojson::object();
        for (const auto& [key, e] : r.uihost_bundle->per_os)
            per_os[key] = ojson{{"url", opt_text(e.url)},
                                {"manifestB64", opt_text(e.manifest_b64)},
                                {"sig", opt_text(e.sig)},
                                {"signedThumbprint", opt_text(e.signed_thumbprint)}};
        o["uihostBundle"] = ojson{{"perOs", per_os}};
    } else {
        o["uihostBundle"] = nullptr;
    }
    return o;
}

}  // namespace

std::string write_build_runtime(const BuildRuntime& r) {
    return jsonx::compact(build_runtime_ojson(r));
}

// Only a non-object gives no flags. Inside an object a missing or mistyped member falls back to
// its default, so {} reads as mode "off" with no routes.
std::optional<B1Flags> b1_flags_from_json(const json& v) {
    if (!v.is_object()) return std::nullopt;
    B1Flags f;
    if (auto it = v.find("mode"); it != v.end() && it->is_string()) {
        std::string_view m = text::trim_white_space(it->get_ref<const std::string&>());
        // " ON " also counts as on; other texts, and a boolean true, leave the mode "off".
        if (m.size() == 2 && (m[0] == 'o' || m[0] == 'O') && (m[1] == 'n' || m[1] == 'N')) f.mode = "on";
    }
    bool edits = false;
    std::vector<std::string> accepted;
    if (auto it = v.find("routesOff"); it != v.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_string()) continue;
            std::string s = text::ascii_lower(text::trim_white_space(e.get_ref<const std::string&>()));
            if (s == "edits") {
                // Kept apart from the routes, so it comes first in the result and is still noticed
                // after 256 routes were accepted. That is why the limit below skips entries and
                // does not end the loop.
                edits = true;
                continue;
            }
            if (accepted.size() >= 256) continue;
            auto dot = s.find('.');
            if (dot == std::string::npos) continue;
            if (!is_route_id(std::string_view(s).substr(0, dot)) ||
                !is_route_part(std::string_view(s).substr(dot + 1)))
                continue;
            // Compared after trimming and lowering, so " Mods.A" and "mods.a" are one route.
            if (std::find(accepted.begin(), accepted.end(), s) != accepted.end()) continue;
            accepted.push_back(std::move(s));
        }
    }
    std::vector<std::string> all;
    if (edits) all.emplace_back("edits");
    for (auto& a : accepted) all.push_back(std::move(a));
    // The length the list would have when joined with one-character separators: "edits" and
    // "mods.*" give 5, then 5 + 1 + 6 = 12. The first entry that would pass 2047 ends the list,
    // even if a shorter one follows. With routes of the longest form, 81 characters, 24 fit (1967)
    // and a 25th would make 2049.
    size_t joined = 0;
    for (auto& e : all) {
        size_t next = f.routes_off.empty() ? e.size() : joined + 1 + e.size();
        if (f.routes_off.size() >= 256 || next > 2047) break;
        joined = next;
        f.routes_off.push_back(std::move(e));
    }
    return f;
}

std::optional<FeatureVersion> parse_feature_version(std::string_view text) {
    std::string_view s = text::trim_white_space(text);
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    FeatureVersion v;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre_release = true;
        s = s.substr(0, dash);
    }
    if (s.empty()) return std::nullopt;
    size_t count = 0;
    while (true) {
        auto dot = s.find('.');
        std::string_view part = s.substr(0, dot);
        // Refuses "1..2", "1.2." and a fifth number; the count test also keeps the write below
        // inside `parts`.
        if (part.empty() || count >= 4) return std::nullopt;
        uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // Tested after each digit, so the 64-bit value cannot overflow however long the part
            // is.
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        v.parts[count++] = static_cast<uint32_t>(value);
        if (dot == std::string_view::npos) break;
        s = s.substr(dot + 1);
    }
    return v;
}

// The first differing number decides. On equal numbers only a pre-release against a full release
// fails: 1.2.0-rc misses 1.2.0 but meets 1.1.9 and 1.2.0-beta, as the pre-release names are not
// compared.
bool feature_version_met(const FeatureVersion& have, const FeatureVersion& min) {
    for (int i = 0; i < 4; ++i)
        if (have.parts[i] != min.parts[i]) return have.parts[i] > min.parts[i];
    return !(have.pre_release && !min.pre_release);
}

namespace {

// A valid key goes into one of the two sets on each call. A setting of another type, such as a
// number or null, counts as disabled, which matters because a disabled key later cancels an
// enabled one.
void add_launcher_feature(LauncherFeatureSet& enabled, LauncherFeatureSet& disabled, std::string_view raw_key,
                          const json& setting) {
    std::string_view key = text::trim_white_space(raw_key);
    if (key.empty() || key.size() > 64) return;
    for (char c : key)
        if (!is_feature_key_char(c)) return;
    bool on = false;
    if (setting.is_boolean()) {
        on = setting.get<bool>();
    } else if (setting.is_object()) {
        auto en = setting.find("enabled");
        bool flag = en != setting.end() && en->is_boolean() && en->get<bool>();
        auto min = setting.find("minVersion");
        // The second spelling is looked up only when the first is absent; a null "minVersion"
        // already means no minimum.
        if (min == setting.end()) min = setting.find("min_version");
        if (min == setting.end() || min->is_null()) {
            on = flag;
        } else if (min->is_string()) {
            auto want = parse_feature_version(min->get_ref<const std::string&>());
            auto have = parse_feature_version(kAppVersion);
            // A version that does not parse, on either side, leaves the feature off. So does a
            // minimum that is neither text nor null.
            on = flag && want && have && feature_version_met(*have, *want);
        }
    }
    (on ? enabled : disabled).insert(std::string(key));
}

}  // namespace

LauncherFeatureSet launcher_features_from_json(const json& v) {
    LauncherFeatureSet enabled, disabled;
    if (v.is_array()) {
        for (const auto& e : v) {
            if (!e.is_object()) continue;
            auto k = e.find("key");
            if (k == e.end() || !k->is_string()) continue;
            add_launcher_feature(enabled, disabled, k->get_ref<const std::string&>(), e);
        }
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it)
            add_launcher_feature(enabled, disabled, it.key(), it.value());
    }
    // Disabled wins whatever the order: a key listed once as enabled and once as disabled, also
    // when the two differ only in outer spaces, is not in the result.
    for (const auto& k : disabled) enabled.erase(k);
    return enabled;
}

Result<UihostBundleInfo> uihost_bundle_from_json(const json& v) {
    return jsonx::read_record(v, read_uihost_bundle);
}

std::string build_runtime_url(std::string_view slug, const std::optional<std::string>& version_label) {
    std::string url = backend_base_url() + "/api/v2/launcher/build/" + url_escape_component(slug);
    // An empty label is treated like none. "1.0+2" is sent as "?version=1.0%2B2".
    if (version_label && !version_label->empty()) url += "?version=" + url_escape_component(*version_label);
    return url;
}

LaunchExpected<BuildRuntime> get_build_runtime(CommandContext& ctx, const CancelScope& cancel,
                                               std::string_view slug,
                                               const std::optional<std::string>& version_label,
                                               std::string_view bearer) {
    http::Client client = make_client(ctx.state, ClientKind::Launch);
    // The reader runs once the request has answered, so a body that does not read is reported as a
    // parse failure without another attempt.
    return authed_get_with_retry<BuildRuntime>(ctx, client, build_runtime_url(slug, version_label), bearer,
                                               "получение профиля сборки", 4, cancel, read_build_runtime);
}

namespace {

Result<ojson> fetch_build_runtime_v2(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto version_label = CV_TRY(a.opt_text("versionLabel"));
    std::string bearer = CV_TRY(a.text("bearer"));
    // Must come before the request: `get_build_runtime` does not check the slug itself.
    CV_TRY_VOID(catalog::BuildSlug::check(slug));
    auto scope = CancelScope::launch_when_active(ctx.state.get<LaunchCancelState>());
    auto r = get_build_runtime(ctx, scope, slug, version_label, bearer);
    if (!r) return fail(launch_error_message(r.error()));
    return build_runtime_ojson(*r);
}

}  // namespace

}  // namespace corvesta::install

CV_COMMAND_FAMILY(build_runtime) {
    t.add("fetch_build_runtime_v2", corvesta::CommandMode::Task, corvesta::install::fetch_build_runtime_v2);
}
