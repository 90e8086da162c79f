#include "commands/catalog/profiles.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <span>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/json.hpp"
#include "platform/net/http.hpp"
#include "platform/text.hpp"

namespace corvesta::catalog {

namespace {

const std::string kBodyUnreadable = http::failure_text(http::Failure::Decode);

// ---- reading backend records -------------------------------------------------------------------

// The values of a record in declared field order, nullptr where absent. A record is an object
// (exact keys, others skipped) or an array of its values in field order.
Result<std::vector<const json*>> record_values(const json& v, std::span<const std::string_view> names) {
    std::vector<const json*> out(names.size(), nullptr);
    if (v.is_object()) {
        for (size_t i = 0; i < names.size(); ++i)
            if (auto it = v.find(names[i]); it != v.end()) out[i] = &*it;
    } else if (v.is_array()) {
        if (v.size() > names.size()) return fail("too many values");
        for (size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    } else {
        return fail("not a record");
    }
    return out;
}

bool absent(const json* p) {
    return !p || p->is_null();
}

Result<std::optional<std::string>> opt_str(const json* p) {
    if (absent(p)) return std::optional<std::string>{};
    return std::optional<std::string>(CV_TRY(jsonx::as_string(*p)));
}

Result<std::optional<bool>> opt_bool(const json* p) {
    if (absent(p)) return std::optional<bool>{};
    return std::optional<bool>(CV_TRY(jsonx::as_bool(*p)));
}

template <class T>
Result<std::optional<T>> opt_int(const json* p) {
    if (absent(p)) return std::optional<T>{};
    return std::optional<T>(CV_TRY(jsonx::as_integer<T>(*p)));
}

Result<std::optional<double>> opt_double(const json* p) {
    if (absent(p)) return std::optional<double>{};
    return std::optional<double>(CV_TRY(jsonx::as_number(*p)));
}

Result<std::vector<std::string>> opt_str_list(const json* p) {
    std::vector<std::string> out;
    if (absent(p)) return out;
    if (!p->is_array()) return fail("not a list");
    for (const auto& e : *p) out.push_back(CV_TRY(jsonx::as_string(e)));
    return out;
}

constexpr std::array<std::string_view, 5> kBuildFields = {"buildId", "versionLabel", "status",
                                                          "totalSizeBytes", "fileCount"};

Result<CatalogSelectableBuild> read_build(const json& v) {
    auto f = CV_TRY(record_values(v, kBuildFields));
    CatalogSelectableBuild b;
    auto id = CV_TRY(opt_int<int64_t>(f[0]));
    if (!id) return fail("missing field `buildId`");
    b.build_id = *id;
    b.version_label = CV_TRY(opt_str(f[1]));
    b.status = CV_TRY(opt_str(f[2]));
    b.total_size_bytes = CV_TRY(opt_int<int64_t>(f[3]));
    b.file_count = CV_TRY(opt_int<int32_t>(f[4]));
    return b;
}

constexpr std::array<std::string_view, 33> kItemFields = {
    "slug",
    "name",
    "subtitle",
    "description",
    "coverImage",
    "mcVersion",
    "loader",
    "modsCount",
    "sizeBytes",
    "modpackUrl",
    "hasBuild",
    "updating",
    "online",
    "max",
    "dailyPeak",
    "tps",
    "openDate",
    "tags",
    "tagLabels",
    "paid",
    "featured",
    "accessType",
    "requiredLevel",
    "gameAddress",
    "hostLabel",
    "hostDatacenter",
    "hostCpu",
    "hostRamGb",
    "hostStorage",
    "testing",
    "recommendedRamMb",
    "minRamMb",
    "availableBuilds",
};

// One catalog item straight into its profile (`profile_from_catalog_item`).
Result<ServerProfile> read_item(const json& v, std::string_view cover_base) {
    auto f = CV_TRY(record_values(v, kItemFields));
    ServerProfile p;
    auto slug = CV_TRY(opt_str(f[0]));
    if (!slug) return fail("missing field `slug`");
    p.id = *slug;
    p.title = CV_TRY(opt_str(f[1])).value_or(*slug);
    p.subtitle = CV_TRY(opt_str(f[2])).value_or("");
    p.description = CV_TRY(opt_str(f[3])).value_or("");
    p.cover_url = resolve_cover_url(CV_TRY(opt_str(f[4])), cover_base);
    p.mc_version = CV_TRY(opt_str(f[5])).value_or("—");
    p.loader = CV_TRY(opt_str(f[6]));
    p.mods_count = CV_TRY(opt_int<int32_t>(f[7]));
    p.size_bytes = CV_TRY(opt_int<int64_t>(f[8]));
    p.modpack_url = CV_TRY(opt_str(f[9]));
    p.has_build = CV_TRY(opt_bool(f[10])).value_or(true);
    p.updating = CV_TRY(opt_bool(f[11])).value_or(false);
    p.online_now = CV_TRY(opt_int<int32_t>(f[12])).value_or(0);
    p.slots_max = CV_TRY(opt_int<int32_t>(f[13])).value_or(0);
    p.daily_peak = CV_TRY(opt_int<int32_t>(f[14])).value_or(0);
    p.tps = CV_TRY(opt_double(f[15]));
    p.open_date = CV_TRY(opt_str(f[16]));
    p.tags = CV_TRY(opt_str_list(f[17]));
    p.tag_labels = CV_TRY(opt_str_list(f[18]));
    p.paid = CV_TRY(opt_bool(f[19])).value_or(false);
    p.featured = CV_TRY(opt_bool(f[20])).value_or(false);
    p.access_type = CV_TRY(opt_str(f[21])).value_or("PUBLIC");
    auto level = CV_TRY(opt_int<int32_t>(f[22]));
    if (level && *level > 0) p.required_level = level;
    p.server_address = CV_TRY(opt_str(f[23]));
    p.host_label = CV_TRY(opt_str(f[24]));
    p.host_datacenter = CV_TRY(opt_str(f[25]));
    p.host_cpu = CV_TRY(opt_str(f[26]));
    p.host_ram_gb = CV_TRY(opt_int<int32_t>(f[27]));
    p.host_storage = CV_TRY(opt_str(f[28]));
    p.testing = CV_TRY(opt_bool(f[29])).value_or(false);
    p.recommended_ram_mb = CV_TRY(opt_int<int32_t>(f[30]));
    p.min_ram_mb = CV_TRY(opt_int<int32_t>(f[31]));
    if (const json* builds = f[32]) {
        // Absent means no builds; null is not a list.
        if (!builds->is_array()) return fail("availableBuilds is not a list");
        for (const auto& b : *builds) p.available_builds.push_back(CV_TRY(read_build(b)));
    }
    return p;
}

// ---- writing ----------------------------------------------------------------------------------

template <class T>
ojson or_null(const std::optional<T>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

ojson build_json(const CatalogSelectableBuild& b) {
    ojson o = ojson::object();
    o["buildId"] = b.build_id;
    o["versionLabel"] = or_null(b.version_label);
    o["status"] = or_null(b.status);
    o["totalSizeBytes"] = or_null(b.total_size_bytes);
    o["fileCount"] = or_null(b.file_count);
    return o;
}

// ---- requests ---------------------------------------------------------------------------------

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether an address can be sent at all: http or https, a host, a numeric port, and no blank or
// control character anywhere (those are refused before any connection is tried).
bool address_parses(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    auto sep = url.find("://");
    if (sep == url.npos) return false;
    std::string scheme = text::ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    std::string_view authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == authority.npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != authority.npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return false;
    if (port.size() > 5) return false;
    for (char c : port)
        if (!is_digit(c)) return false;
    if (!port.empty() && std::stoul(std::string(port)) > 65535) return false;
    return true;
}

// Header values may carry visible characters, blanks, tabs and bytes above 127; a line break or
// other control character would let outside text add headers, so it is refused.
bool header_value_allowed(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

std::string transport_failure(std::string_view detail) {
    return fmt::format("Нет связи с сервером: {}", detail);
}

// GET of a backend address with the interface client and the bearer rule.
Result<http::Response> backend_get(AppState& st, const std::string& url,
                                   const std::optional<std::string>& token) {
    if (!address_parses(url)) return fail(transport_failure(http::failure_text(http::Failure::Builder)));
    http::Request r;
    r.url = url;
    if (token && !catalog::trim_white_space(*token).empty()) {
        std::string value = "Bearer " + *token;
        if (!header_value_allowed(value))
            return fail(transport_failure(http::failure_text(http::Failure::Builder)));
        r.headers.emplace_back("Authorization", std::move(value));
    }
    auto resp = make_client(st, ClientKind::Interface).send(r);
    if (!resp) return fail(transport_failure(http::failure_text(http::Failure::Send, url)));
    if (resp->status < 200 || resp->status > 299) return fail(http::status_failure_text(resp->status));
    return std::move(*resp);
}

size_t count_code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void form_encode(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}

}  // namespace

Result<std::vector<ServerProfile>> parse_catalog(std::string_view body, std::string_view cover_base) {
    auto doc = jsonx::parse_strict(body);
    if (!doc || !doc->is_array()) return fail(std::string(kBodyUnreadable));
    std::vector<ServerProfile> out;
    out.reserve(doc->size());
    for (const auto& item : *doc) {
        auto p = read_item(item, cover_base);
        if (!p) return fail(std::string(kBodyUnreadable));
        out.push_back(std::move(*p));
    }
    return out;
}

std::optional<std::string> resolve_cover_url(const std::optional<std::string>& cover_image,
                                             std::string_view cover_base) {
    if (!cover_image || cover_image->empty()) return std::nullopt;
    const std::string& v = *cover_image;
    if (v.starts_with("http://") || v.starts_with("https://")) return v;
    if (v.starts_with("/api/")) return fmt::format("{}{}", cover_base, v);
    if (v.starts_with("/")) return fmt::format("{}/api/v1/images{}", cover_base, v);
    return fmt::format("{}/api/v1/images/{}", cover_base, v);
}

ojson server_profile_json(const ServerProfile& p) {
    ojson o = ojson::object();
    o["id"] = p.id;
    o["title"] = p.title;
    o["subtitle"] = p.subtitle;
    o["description"] = p.description;
    o["coverUrl"] = or_null(p.cover_url);
    o["mcVersion"] = p.mc_version;
    o["loader"] = or_null(p.loader);
    o["modsCount"] = or_null(p.mods_count);
    o["sizeBytes"] = or_null(p.size_bytes);
    o["modpackUrl"] = or_null(p.modpack_url);
    o["hasBuild"] = p.has_build;
    o["updating"] = p.updating;
    o["onlineNow"] = p.online_now;
    o["slotsMax"] = p.slots_max;
    o["dailyPeak"] = p.daily_peak;
    o["tps"] = p.tps && std::isfinite(*p.tps) ? ojson(*p.tps) : ojson(nullptr);
    o["openDate"] = or_null(p.open_date);
    o["tags"] = p.tags;
    o["tagLabels"] = p.tag_labels;
    o["paid"] = p.paid;
    o["featured"] = p.featured;
    o["accessType"] = p.access_type;
    o["requiredLevel"] = or_null(p.required_level);
    o["hostLabel"] = or_null(p.host_label);
    o["hostDatacenter"] = or_null(p.host_datacenter);
    o["hostCpu"] = or_null(p.host_cpu);
    o["hostRamGb"] = or_null(p.host_ram_gb);
    o["hostStorage"] = or_null(p.host_storage);
    o["testing"] = p.testing;
    o["recommendedRamMb"] = or_null(p.recommended_ram_mb);
    o["minRamMb"] = or_null(p.min_ram_mb);
    o["serverAddress"] = or_null(p.server_address);
    ojson builds = ojson::array();
    for (const auto& b : p.available_builds) builds.push_back(build_json(b));
    o["availableBuilds"] = std::move(builds);
    return o;
}

void write_server_profile(const ServerProfile& p, std::string& out) {
    out += server_profile_json(p).dump();
}

Result<std::vector<ServerProfile>> fetch_catalog(AppState& st,
                                                 const std::optional<std::string>& access_token) {
    std::string url = backend_url_as_is("/api/v2/servers/catalog");
    http::Response resp = CV_TRY(backend_get(st, url, access_token));
    // The cover base is resolved afresh and loses every trailing '/'.
    std::string cover_base = backend_url_trimmed("");
    auto profiles = parse_catalog(resp.body, cover_base);
    if (!profiles) return fail(fmt::format("Битый каталог: {}", profiles.error()));
    return profiles;
}

std::string search_query_string(std::string_view query) {
    std::string out = "?q=";
    form_encode(query, out);
    out += "&limit=20";
    return out;
}

Result<ojson> list_profiles(const Args& a, CommandContext& ctx) {
    auto token = CV_TRY(a.opt_text("accessToken"));
    auto profiles = CV_TRY(fetch_catalog(ctx.state, token));
    ojson out = ojson::array();
    for (const auto& p : profiles) out.push_back(server_profile_json(p));
    return out;
}

Result<ojson> get_profile(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto token = CV_TRY(a.opt_text("accessToken"));
    auto profiles = CV_TRY(fetch_catalog(ctx.state, token));
    for (const auto& p : profiles)
        if (text::ascii_iequal(p.id, slug)) return server_profile_json(p);
    return fail(fmt::format("Сборка {} не найдена", slug));
}

Result<json> search_by_mods(const Args& a, CommandContext& ctx) {
    std::string query = CV_TRY(a.text("query"));
    auto token = CV_TRY(a.opt_text("accessToken"));
    std::string_view trimmed = catalog::trim_white_space(query);
    if (count_code_points(trimmed) < 2) return json::array();
    std::string url = backend_url_as_is("/api/v2/servers/mods/search") + search_query_string(trimmed);
    http::Response resp = CV_TRY(backend_get(ctx.state, url, token));
    auto broken = [] { return fail(fmt::format("Битый ответ поиска: {}", kBodyUnreadable)); };
    auto doc = jsonx::parse_strict(resp.body);
    if (!doc || !doc->is_array()) return broken();
    static constexpr std::array<std::string_view, 1> kRowFields = {"slug"};
    json slugs = json::array();
    for (const auto& row : *doc) {
        auto f = record_values(row, kRowFields);
        if (!f) return broken();
        auto slug = opt_str((*f)[0]);
        if (!slug || !*slug) return broken();
        slugs.push_back(**slug);
    }
    return slugs;
}

Result<json> network_uptime(const Args&, CommandContext& ctx) {
    std::string url = backend_url_as_is("/api/v2/servers/network-uptime");
    http::Response resp = CV_TRY(backend_get(ctx.state, url, std::nullopt));
    auto broken = [] { return fail(fmt::format("Битый ответ: {}", kBodyUnreadable)); };
    auto doc = jsonx::parse_strict(resp.body);
    if (!doc) return broken();
    static constexpr std::array<std::string_view, 1> kBodyFields = {"percent"};
    auto f = record_values(*doc, kBodyFields);
    if (!f) return broken();
    auto percent = opt_double((*f)[0]);
    if (!percent) return broken();
    if (!*percent) return nullptr;
    return json(**percent);
}

}  // namespace corvesta::catalog

CV_COMMAND_FAMILY(profiles) {
    using namespace corvesta::catalog;
    t.add("list_profiles", CommandMode::Task, list_profiles);
    t.add("get_profile", CommandMode::Task, get_profile);
    t.add("search_by_mods", CommandMode::Task, search_by_mods);
    t.add("network_uptime", CommandMode::Task, network_uptime);
}
