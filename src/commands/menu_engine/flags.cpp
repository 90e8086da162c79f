/*
 * Turns a build's b1 record into JVM switches, a message and a health record, then merges them
 * with the menu engine's outcome into the launch's argument list. decide_b1 has to run first,
 * because apply_b1_and_menu_engine appends its properties and may rewrite the event it recorded.
 * adjust_uihost_outcome belongs before that merge too, since the code it may set selects the
 * merge's branch. Nothing is shared between calls: state travels in the arguments, and only the
 * merge changes its caller's objects.
 */
#include "commands/menu_engine/flags.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace {

bool has_edits(const install::BuildRuntime& build) {
    if (!build.b1) return false;
    const auto& r = build.b1->routes_off;
    return std::find(r.begin(), r.end(), "edits") != r.end();
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// Accepts 1 to 128 ASCII letters, digits, '+', '-', '.' or '_'. A label that fails only loses its
// JVM switch; the health record still carries it as it is.
bool build_label_ok(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

}  // namespace

std::optional<std::string> is_core_client_mod_path(std::string_view manifest_path) {
    std::string p(manifest_path);
    // Both replacements swap one byte for one byte, so offset 5 means the same place in the
    // original text. "Mods\CvCoreClient-2.jar" matches and yields "CvCoreClient-2.jar".
    for (char& c : p) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!p.starts_with("mods/")) return std::nullopt;
    std::string name = p.substr(5);
    // A jar in a subfolder of mods/ does not count.
    if (name.find('/') != std::string::npos) return std::nullopt;
    if (!name.starts_with("cvcoreclient") || !name.ends_with(".jar")) return std::nullopt;
    // The file name as the manifest writes it, slashes aside.
    std::string original(manifest_path.substr(5));
    return original;
}

uint64_t epoch_millis_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A clock set before the epoch gives a negative count, which the unsigned cast would turn into
    // a huge time.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

B1Decision decide_b1(const install::BuildRuntime& build, const std::vector<std::string>& manifest_paths,
                     std::string_view jre_platform_key, const std::optional<std::string>& host,
                     uint64_t now_ms) {
    B1Decision d;
    if (!build.b1) return d;
    const auto& routes = build.b1->routes_off;
    const bool edits = has_edits(build);
    if (build.b1->mode == "on") {
        // Mode "on" is not enough without the launcher feature. In the other branch only the
        // "edits" route is still switched off; other entries of routes_off are not passed.
        if (build.launcher_features.contains("b1_flag")) {
            d.enabled = true;
            d.properties.push_back("-Dcvcore.b1=on");
            if (!routes.empty()) d.properties.push_back(fmt::format("-Dcvcore.b1.off={}", join(routes, ",")));
            if (build_label_ok(build.version_label))
                d.properties.push_back(fmt::format("-Dcvcore.b1.build={}", build.version_label));
            d.message = routes.empty() ? std::string("Б1: включён")
                                       : fmt::format("Б1: включён (выключено: {})", join(routes, ", "));
        } else {
            if (edits) d.properties.emplace_back("-Dcvcore.b1.off=edits");
            d.message = fmt::format("Б1: профиль его включил, но флаг лаунчера {} выключен — запуск без Б1{}",
                                    "b1_flag", edits ? "; наложение правок игрока выключено" : "");
        }
        menu_engine::B1HealthReport r;
        for (const auto& p : manifest_paths) {
            auto name = is_core_client_mod_path(p);
            // Keeps the smallest name in byte order, so the result does not depend on the
            // manifest's order. The comparison is textual: "cvcoreclient-1.10.jar" wins over
            // "cvcoreclient-1.9.jar".
            if (name && (!r.client || *name < *r.client)) r.client = name;
        }
        // A longer host text is dropped rather than cut, and the field stays unset.
        if (host && !host->empty() && host->size() <= 64) r.host = host;
        r.pack_build = build.version_label;
        r.line = fmt::format("{}-{}", build.mc_version, text::ascii_lower(build.loader));
        // Takes what follows the last dash, so "linux-x64" gives "x64"; a key without a dash is
        // used whole.
        auto dash = jre_platform_key.rfind('-');
        r.platform_arch = std::string(dash == std::string_view::npos ? jre_platform_key
                                                                     : jre_platform_key.substr(dash + 1));
        // This one event must exist in every record, as apply_b1_and_menu_engine calls front() on
        // the list without checking it.
        r.events.push_back(
            {d.enabled ? "expected" : "skipped", d.enabled ? "flag_passed" : "launcher_feature_off", now_ms});
        d.record = std::move(r);
    } else {
        if (edits) {
            d.properties.emplace_back("-Dcvcore.b1.off=edits");
            d.message = "Б1: выключен; наложение правок игрока выключено";
        }
    }
    return d;
}

menu_engine::UihostOutcome adjust_uihost_outcome(menu_engine::UihostOutcome o, bool menu_engine_undelivered) {
    // A code the engine already reported is kept, and a ready outcome passes through unchanged.
    if (!o.ready && !o.code && menu_engine_undelivered) {
        o.code = "download_failed";
        o.jvm_properties.clear();
        o.cef.reset();
    }
    return o;
}

void apply_b1_and_menu_engine(std::vector<std::string>& jvm, B1Decision& b1,
                              const menu_engine::UihostOutcome& outcome, const install::BuildRuntime& build) {
    jvm.insert(jvm.end(), b1.properties.begin(), b1.properties.end());
    if (outcome.ready) {
        jvm.insert(jvm.end(), outcome.jvm_properties.begin(), outcome.jvm_properties.end());
        return;
    }
    // Not ready and no code means there is nothing to report: the B1 switches just appended stay,
    // and no "unavailable" property is added.
    if (!outcome.code) return;
    const std::string& code = *outcome.code;
    // Works on the whole list, so matching arguments the caller put in earlier go as well.
    std::erase_if(jvm, [](const std::string& a) { return a.starts_with("-Dcvcore.uihost."); });
    if (b1.enabled) {
        std::erase_if(jvm, [](const std::string& a) {
            return a == "-Dcvcore.b1=on" || a.starts_with("-Dcvcore.b1.off=") ||
                   a.starts_with("-Dcvcore.b1.build=");
        });
        // The erase above also took the combined off list, so the edits switch is put back alone:
        // "off=edits,x" ends as "off=edits". With B1 not enabled the erase is skipped and
        // decide_b1's own edits switch is still there.
        if (has_edits(build)) jvm.push_back("-Dcvcore.b1.off=edits");
        // Replaces the "expected" event but keeps its time, so the record still holds a single
        // event.
        if (b1.record) b1.record->events.front() = {"skipped", code, b1.record->events.front().at};
    }
    jvm.push_back(fmt::format("-Dcvcore.uihost.unavailable={}", code));
}

}  // namespace corvesta::menu_engine
