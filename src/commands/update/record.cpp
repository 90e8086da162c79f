/*
 * Fetches the backend's update record over https, reads its JSON into a LatestManifest and
 * compares version texts. fetch_latest_manifest drives the work: it builds the address, sends up
 * to three requests and hands a 2xx body to parse_latest_manifest, whose nested readers prefix a
 * fault with the place it came from. Callers then pick this system's entry with platform() or
 * platform_version() and weigh it with version_is_newer. The functions here keep no state between
 * calls.
 */
#include "commands/update/record.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/backend.hpp"
#include "core/launcher_log.hpp"
#include "platform/json_record.hpp"
#include "platform/net/http.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"

namespace corvesta::update {

namespace {

// A text whose fault names its field.
template <class T>
auto text_field(std::string_view key) {
    return jsonx::prefixed(fmt::format("`{}`: ", key), jsonx::read_as<T>);
}

// `version` and `sha256` may be absent at this point. Staging is stricter: checked_platform_entry
// refuses an entry without a hash.
jsonx::RR<PlatformAsset> read_asset(const jsonx::Node& n) {
    using Opt = std::optional<std::string>;
    PlatformAsset a;
    jsonx::Record r("struct PlatformAsset");
    r.opt("version", a.version, text_field<Opt>("version"))
        .req("url", a.url, text_field<std::string>("url"))
        .opt("sha256", a.sha256, text_field<Opt>("sha256"));
    CV_TRY_VOID(r.read(n));
    return a;
}

// Each platform's fault names the platform.
jsonx::RR<std::map<std::string, PlatformAsset>> read_platforms(const jsonx::Node& n) {
    if (n.type != jsonx::Node::Type::Object) return std::unexpected(jsonx::invalid_type(n, "a map"));
    std::map<std::string, PlatformAsset> out;
    // Entries of other systems are read too, so a malformed one fails the whole record. The fault
    // then reads like "platforms.linux-x86_64: `url`: ...", and the inner position is passed on
    // unchanged.
    for (const auto& [key, value] : n.members) {
        auto asset = read_asset(value);
        if (!asset)
            return jsonx::read_fail(fmt::format("platforms.{}: {}", key, asset.error().message),
                                    asset.error().at);
        out.emplace(key, std::move(*asset));
    }
    return out;
}

// One number of a version text: an optional '+' and digits only, without overflow; else 0.
uint64_t version_piece(std::string_view p) {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return 0;
    // Checked by hand so that a mixed piece such as "3rc" gives 0; from_chars alone would stop
    // after the 3.
    for (char c : p)
        if (c < '0' || c > '9') return 0;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size()) return 0;
    return v;
}

// With the trailing slashes gone, the path appended by the caller starts with exactly one. A base
// of slashes alone becomes empty and then fails the caller's https test.
std::string trimmed_backend_origin() {
    std::string o = backend_base_url();
    while (!o.empty() && o.back() == '/') o.pop_back();
    return o;
}

}  // namespace

// The pointer leads into this manifest's map, so it must not outlive the manifest; null when the
// record has no entry for this system.
const PlatformAsset* LatestManifest::platform() const {
    auto it = platforms.find(std::string(kPlatformKey));
    return it == platforms.end() ? nullptr : &it->second;
}

Result<LatestManifest> parse_latest_manifest(std::string_view body) {
    auto doc = CV_TRY(jsonx::parse_strict(body));
    LatestManifest m;
    jsonx::Record r("struct LatestManifest");
    r.req("version", m.version, text_field<std::string>("version"))
        .opt("notes", m.notes, text_field<std::optional<std::string>>("notes"))
        .nullable("platforms", m.platforms, read_platforms);
    CV_TRY_VOID(r.read(doc));
    return m;
}

std::string platform_version(const LatestManifest& m) {
    if (const PlatformAsset* a = m.platform(); a && a->version) return *a->version;
    return m.version;
}

// Cuts at the first '-' and then splits at the dots: "0.5.17-beta.2" gives 0, 5, 17. The result
// has at least one number, since an empty text gives a single 0, and "1..2" gives 1, 0, 2.
std::vector<uint64_t> split_version_numbers(std::string_view version) {
    std::string_view v = text::trim_white_space(version);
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
    // Compares as numbers from the left, and the first difference decides: 0.5.17 beats 0.5.9
    // because 17 > 9. "0.5" against "0.5.0" finds no difference and is not newer.
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

std::string describe_update_check_error(std::string_view failure) {
    // Tested first, so a text that mentions both the platforms and a connection word gets the
    // missing-build message.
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
        // The lambda turns each failure of one attempt into a returned error, so that the retry
        // decision below stands in one place.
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
        // Leaves before the log line and the sleep: after the last attempt there is no retry to
        // announce or wait for. Three failures therefore sleep 600 + 1200 = 1800 ms, and the last
        // error is returned.
        if (attempt == kAttempts) break;
        log_both(fmt::format("[update] манифест: попытка {}/{} не удалась ({}) — повтор через {} мс", attempt,
                             kAttempts, last, delay.count()));
        std::this_thread::sleep_for(delay);
        delay *= 2;
    }
    return fail(last);
}

}  // namespace corvesta::update
