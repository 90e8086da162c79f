#include "commands/install/build_runtime.hpp"

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "commands/install/build_requests.hpp"
#include "commands/install/text_rules.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"

namespace corvesta::install {

using jsonx::Field;
using jsonx::into;
using jsonx::Node;
using jsonx::RR;
using VoidRR = std::expected<void, jsonx::ReadError>;

namespace {

RR<JreEntry> read_jre_entry(const Node& n) {
    JreEntry e;
    Field fields[] = {
        {"sha256Hex", into(e.sha256_hex, jsonx::read_string), {}},
        {"url", into(e.url, jsonx::read_string), {}},
        {"topDir", into(e.top_dir, jsonx::read_string), {}},
        {"sizeBytes", into(e.size_bytes, jsonx::read_i64), {}},
    };
    auto r = jsonx::read_struct(n, "struct JreEntry", fields, 4);
    if (!r) return std::unexpected(r.error());
    return e;
}

RR<std::map<std::string, JreEntry>> read_jre_per_os(const Node& n) {
    if (n.type != Node::Type::Object) return std::unexpected(jsonx::invalid_type(n, "a map"));
    std::map<std::string, JreEntry> out;
    for (const auto& [key, value] : n.members) {
        auto e = read_jre_entry(value);
        if (!e) return std::unexpected(e.error());
        out[key] = std::move(*e);  // a repeated platform keeps the later entry
    }
    return out;
}

RR<JreBundleInfo> read_jre_bundle(const Node& n) {
    JreBundleInfo b;
    Field fields[] = {{"perOs", into(b.per_os, read_jre_per_os), {}}};
    auto r = jsonx::read_struct(n, "struct JreBundleInfo", fields, 1);
    if (!r) return std::unexpected(r.error());
    return b;
}

RR<json> read_free_value(const Node& n) {
    return jsonx::to_json(n);
}

bool is_feature_key_char(char c) {
    return (c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z');
}

bool is_route_id(std::string_view s) {
    if (s.empty() || s.size() > 40) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

bool is_route_part(std::string_view s) {
    if (s == "*") return true;
    if (s.empty() || s.size() > 40) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

Result<std::optional<std::string>> uihost_field(const json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(jsonx::invalid_type(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
}

Result<UihostEntry> uihost_entry_from_json(const json& v) {
    UihostEntry e;
    std::optional<std::string>* slots[] = {&e.url, &e.manifest_b64, &e.sig, &e.signed_thumbprint};
    static constexpr std::string_view keys[] = {"url", "manifestB64", "sig", "signedThumbprint"};
    if (v.is_array()) {
        if (v.size() > 4)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        for (size_t i = 0; i < v.size(); ++i) *slots[i] = CV_TRY(uihost_field(v[i]));
        return e;
    }
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "struct UihostEntry"));
    for (size_t i = 0; i < 4; ++i)
        if (auto it = v.find(keys[i]); it != v.end()) *slots[i] = CV_TRY(uihost_field(*it));
    return e;
}

Result<std::map<std::string, UihostEntry>> uihost_per_os(const json& v) {
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "a map"));
    std::map<std::string, UihostEntry> out;
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = CV_TRY(uihost_entry_from_json(it.value()));
    return out;
}

ojson jre_bundle_json(const JreBundleInfo& b) {
    ojson per_os = ojson::object();
    for (const auto& [key, e] : b.per_os)
        per_os[key] = ojson{
            {"sha256Hex", e.sha256_hex}, {"url", e.url}, {"topDir", e.top_dir}, {"sizeBytes", e.size_bytes}};
    return ojson{{"perOs", per_os}};
}

ojson opt_text(const std::optional<std::string>& s) {
    return s ? ojson(*s) : ojson(nullptr);
}

}  // namespace

RR<BuildRuntime> read_build_runtime_node(const Node& n) {
    BuildRuntime r;
    json b1_raw, features_raw, uihost_raw;
    bool has_b1 = false, has_features = false, has_uihost = false;
    auto free_value = [](json& slot, bool& present) {
        return [&slot, &present](const Node& v) -> VoidRR {
            slot = jsonx::to_json(v);
            present = true;
            return {};
        };
    };
    Field fields[] = {
        {"buildId", into(r.build_id, jsonx::read_i64), {}},
        {"slug", into(r.slug, jsonx::read_string), {}},
        {"versionLabel", into(r.version_label, jsonx::read_string), {}},
        {"mcVersion", into(r.mc_version, jsonx::read_string), {}},
        {"loader", into(r.loader, jsonx::read_string), {}},
        {"loaderVersion", into(r.loader_version, jsonx::read_string), {}},
        {"javaMajor", into(r.java_major, jsonx::read_i32), {}},
        {"versionJson", into(r.version_json, read_free_value), {}},
        {"jreBundle", into(r.jre_bundle, read_jre_bundle), {}},
        {"manifestUrl", into(r.manifest_url, jsonx::read_string), {}},
        {"b1", free_value(b1_raw, has_b1), [] {}},
        {"launcherFeatures", free_value(features_raw, has_features), [] {}},
        {"uihostBundle", free_value(uihost_raw, has_uihost), [] {}},
    };
    auto st = jsonx::read_struct(n, "struct BuildRuntime", fields, 10);
    if (!st) return std::unexpected(st.error());
    if (has_b1) r.b1 = b1_flags_from_json(b1_raw);
    if (has_features) r.launcher_features = launcher_features_from_json(features_raw);
    if (has_uihost)
        if (auto u = uihost_bundle_from_json(uihost_raw)) r.uihost_bundle = std::move(*u);
    return r;
}

Result<BuildRuntime> read_build_runtime(std::string_view text) {
    return jsonx::read_record_text(text, read_build_runtime_node);
}

Result<BuildRuntime> build_runtime_from_json(const json& v) {
    return jsonx::read_record(jsonx::from_json(v), read_build_runtime_node);
}

ojson build_runtime_ojson(const BuildRuntime& r) {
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

std::string write_build_runtime(const BuildRuntime& r) {
    return jsonx::compact(build_runtime_ojson(r));
}

std::optional<B1Flags> b1_flags_from_json(const json& v) {
    if (!v.is_object()) return std::nullopt;
    B1Flags f;
    if (auto it = v.find("mode"); it != v.end() && it->is_string()) {
        std::string_view m = trim_ws(it->get_ref<const std::string&>());
        if (m.size() == 2 && (m[0] == 'o' || m[0] == 'O') && (m[1] == 'n' || m[1] == 'N')) f.mode = "on";
    }
    bool edits = false;
    std::vector<std::string> accepted;
    if (auto it = v.find("routesOff"); it != v.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (!e.is_string()) continue;
            std::string s = ascii_lower(trim_ws(e.get_ref<const std::string&>()));
            if (s == "edits") {
                edits = true;
                continue;
            }
            if (accepted.size() >= 256) continue;
            auto dot = s.find('.');
            if (dot == std::string::npos) continue;
            if (!is_route_id(std::string_view(s).substr(0, dot)) ||
                !is_route_part(std::string_view(s).substr(dot + 1)))
                continue;
            if (std::find(accepted.begin(), accepted.end(), s) != accepted.end()) continue;
            accepted.push_back(std::move(s));
        }
    }
    std::vector<std::string> all;
    if (edits) all.emplace_back("edits");
    for (auto& a : accepted) all.push_back(std::move(a));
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
    std::string_view s = trim_ws(text);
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
        if (part.empty() || count >= 4) return std::nullopt;
        uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > 0xFFFFFFFFull) return std::nullopt;
        }
        v.parts[count++] = static_cast<uint32_t>(value);
        if (dot == std::string_view::npos) break;
        s = s.substr(dot + 1);
    }
    return v;
}

bool feature_version_met(const FeatureVersion& have, const FeatureVersion& min) {
    for (int i = 0; i < 4; ++i)
        if (have.parts[i] != min.parts[i]) return have.parts[i] > min.parts[i];
    return !(have.pre_release && !min.pre_release);
}

void add_launcher_feature(LauncherFeatureSet& enabled, LauncherFeatureSet& disabled, std::string_view raw_key,
                          const json& setting) {
    std::string_view key = trim_ws(raw_key);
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
        if (min == setting.end()) min = setting.find("min_version");
        if (min == setting.end() || min->is_null()) {
            on = flag;
        } else if (min->is_string()) {
            auto want = parse_feature_version(min->get_ref<const std::string&>());
            auto have = parse_feature_version(kLauncherVersion);
            on = flag && want && have && feature_version_met(*have, *want);
        }
    }
    (on ? enabled : disabled).insert(std::string(key));
}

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
    for (const auto& k : disabled) enabled.erase(k);
    return enabled;
}

Result<UihostBundleInfo> uihost_bundle_from_json(const json& v) {
    UihostBundleInfo b;
    if (v.is_array()) {
        if (v.size() > 1)
            return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
        if (v.size() == 1) b.per_os = CV_TRY(uihost_per_os(v[0]));
        return b;
    }
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "struct UihostBundleInfo"));
    if (auto it = v.find("perOs"); it != v.end()) b.per_os = CV_TRY(uihost_per_os(*it));
    return b;
}

std::string build_runtime_url(std::string_view slug, const std::optional<std::string>& version_label) {
    std::string url = backend_base_url() + "/api/v2/launcher/build/" + url_escape_component(slug);
    if (version_label && !version_label->empty()) url += "?version=" + url_escape_component(*version_label);
    return url;
}

LaunchExpected<BuildRuntime> get_build_runtime(CommandContext& ctx, const CancelScope& cancel,
                                               std::string_view slug,
                                               const std::optional<std::string>& version_label,
                                               std::string_view bearer) {
    if (auto checked = catalog::check_build_slug(slug); !checked)
        return launch_fail(LaunchError::message(checked.error()));
    http::Client client = make_client(ctx.state, ClientKind::Launch);
    return authed_get_with_retry<BuildRuntime>(ctx, client, build_runtime_url(slug, version_label), bearer,
                                               "получение профиля сборки", 4, cancel, read_build_runtime);
}

namespace {

Result<ojson> fetch_build_runtime_v2(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto version_label = CV_TRY(a.opt_text("versionLabel"));
    std::string bearer = CV_TRY(a.text("bearer"));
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
