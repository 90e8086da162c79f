#include "commands/update/record.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/net/http.hpp"
#include "platform/url.hpp"

namespace corvesta::update {

namespace {

Result<std::optional<std::string>> opt_string(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail(fmt::format("`{}`: {}", key, jsonx::invalid_type(*it, "a string")));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> req_string(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("`{}`: {}", key, jsonx::invalid_type(*it, "a string")));
    return it->get<std::string>();
}

Result<PlatformAsset> read_asset(const json& v) {
    if (!v.is_object()) return fail(jsonx::invalid_type(v, "struct PlatformAsset"));
    PlatformAsset a;
    a.version = CV_TRY(opt_string(v, "version"));
    a.url = CV_TRY(req_string(v, "url"));
    a.sha256 = CV_TRY(opt_string(v, "sha256"));
    return a;
}

// One number of a version text: an optional '+' and digits only, without overflow; else 0.
uint64_t version_piece(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return 0;
    for (char c : p)
        if (c < '0' || c > '9') return 0;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return 0;
    return v;
}

std::string trimmed_backend_origin() {
    std::string o = backend_base_url();
    while (!o.empty() && o.back() == '/') o.pop_back();
    return o;
}

}  // namespace

const PlatformAsset* LatestManifest::platform() const {
    auto it = platforms.find(std::string(kPlatformKey));
    return it == platforms.end() ? nullptr : &it->second;
}

Result<LatestManifest> parse_latest_manifest(std::string_view body) {
    auto doc = jsonx::parse_strict(body);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail(jsonx::invalid_type(*doc, "struct LatestManifest"));
    LatestManifest m;
    m.version = CV_TRY(req_string(*doc, "version"));
    m.notes = CV_TRY(opt_string(*doc, "notes"));
    if (auto it = doc->find("platforms"); it != doc->end() && !it->is_null()) {
        if (!it->is_object()) return fail(jsonx::invalid_type(*it, "a map"));
        for (const auto& [key, value] : it->items()) {
            auto asset = read_asset(value);
            if (!asset) return fail(fmt::format("platforms.{}: {}", key, asset.error()));
            m.platforms.emplace(key, std::move(*asset));
        }
    }
    return m;
}

std::string platform_version(const LatestManifest& m) {
    if (const PlatformAsset* a = m.platform(); a && a->version) return *a->version;
    return m.version;
}

std::vector<uint64_t> split_version_numbers(std::string_view version) {
    std::string_view v = catalog::trim_white_space(version);
    if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
    std::vector<uint64_t> out;
    while (true) {
        auto dot = v.find('.');
        out.push_back(version_piece(v.substr(0, dot)));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

bool version_is_newer(std::string_view candidate, std::string_view installed) {
    auto a = split_version_numbers(candidate), b = split_version_numbers(installed);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string describe_update_check_error(std::string_view failure) {
    if (failure.find("platforms") != std::string_view::npos) return std::string(kNoPlatformBuild);
    for (std::string_view word : {"error sending request", "dns error", "timed out", "connect"})
        if (failure.find(word) != std::string_view::npos) return "Сервер обновлений недоступен";
    return fmt::format("Не удалось проверить обновления: {}", failure);
}

std::string installed_version() {
    return std::string(kAppVersion);
}

Result<LatestManifest> fetch_latest_manifest(AppState& st) {
    std::string origin = trimmed_backend_origin();
    if (!origin.starts_with("https://"))
        return fail(fmt::format("Сервер обновлений должен быть по https, а адрес — {}", origin));
    std::string address = origin + "/api/v1/launcher/updates/latest.json";
    http::Client client = make_client(st, ClientKind::UpdateCheck);
    constexpr int kAttempts = 3;
    auto delay = std::chrono::milliseconds(600);
    std::string last;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        auto attempt_text = [&]() -> Result<LatestManifest> {
            if (!url::parse(address))
                return fail(describe_update_check_error(http::failure_text(http::Failure::Builder)));
            http::Request r;
            r.url = address;
            auto resp = client.send(r);
            if (!resp) return fail(describe_update_check_error(http::failure_text(resp.error(), address)));
            if (resp->status < 200 || resp->status > 299)
                return fail(describe_update_check_error(http::status_failure_text(resp->status)));
            auto m = parse_latest_manifest(resp->body);
            if (!m) return fail(describe_update_check_error(http::failure_text(http::Failure::Decode)));
            return m;
        }();
        if (attempt_text) return attempt_text;
        last = attempt_text.error();
        if (attempt == kAttempts) break;
        log_both(fmt::format("[update] манифест: попытка {}/{} не удалась ({}) — повтор через {} мс", attempt,
                             kAttempts, last, delay.count()));
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
    return fail(last);
}

}  // namespace corvesta::update
