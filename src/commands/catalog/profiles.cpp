/*
 * Fetches the server catalog from the backend and turns it into the JSON objects the interface
 * shows, and searches servers by their mods. backend_get checks the address and token, sends the
 * request and lets through only 2xx answers. For the catalog, fetch_catalog passes the body to
 * parse_catalog, which builds ServerProfile values, and server_profile_json writes them out under
 * the interface's key names. Nothing is cached, so looking up a single profile also downloads the
 * full catalog. Reading is all or nothing: one malformed record fails the answer.
 */
#include "commands/catalog/profiles.hpp"

#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "commands/catalog/instances.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/net/http.hpp"
#include "platform/text.hpp"

namespace corvesta::catalog {

namespace {

// One text for whatever is wrong with a body, from broken JSON to a missing key. parse_catalog
// drops the reader's own detail in favour of it.
const std::string kBodyUnreadable = http::failure_text(http::Failure::Decode);

// ---- reading backend records -------------------------------------------------------------------

jsonx::RR<CatalogSelectableBuild> read_build(const jsonx::Node& n) {
    CatalogSelectableBuild b;
    // Read into an optional first, so that an absent or null id can be told from a real 0. A build
    // without one fails its item, and through it the catalog.
    std::optional<int64_t> id;
    jsonx::Record r("struct CatalogSelectableBuild", {.array_at_least = 0});
    r.opt("buildId", id)
        .opt("versionLabel", b.version_label)
        .opt("status", b.status)
        .opt("totalSizeBytes", b.total_size_bytes)
        .opt("fileCount", b.file_count);
    CV_TRY_VOID(r.read(n));
    if (!id) return jsonx::read_fail("missing field `buildId`", n.end);
    b.build_id = *id;
    return b;
}

// One catalog item straight into its profile (`profile_from_catalog_item`). Null reads as left
// out, except for the build list.
Result<ServerProfile> read_item(const json& v, std::string_view cover_base) {
    ServerProfile p;
    // Stands when mcVersion is absent or null, so the interface has something to show.
    p.mc_version = "—";
    std::optional<std::string> slug, title, cover;
    std::optional<int32_t> level;
    auto builds = [](const jsonx::Node& n) { return jsonx::read_list(n, read_build); };
    // Here `nullable` serves plain fields, which keep the value already in `p` when the key is
    // absent or null. The backend's names differ from the struct's in places, such as "online" for
    // online_now and "max" for slots_max.
    jsonx::Record r("struct CatalogItem", {.array_at_least = 0});
    r.opt("slug", slug)
        .opt("name", title)
        .nullable("subtitle", p.subtitle)
        .nullable("description", p.description)
        .opt("coverImage", cover)
        .nullable("mcVersion", p.mc_version)
        .opt("loader", p.loader)
        .opt("modsCount", p.mods_count)
        .opt("sizeBytes", p.size_bytes)
        .opt("modpackUrl", p.modpack_url)
        .nullable("hasBuild", p.has_build)
        .nullable("updating", p.updating)
        .nullable("online", p.online_now)
        .nullable("max", p.slots_max)
        .nullable("dailyPeak", p.daily_peak)
        .opt("tps", p.tps)
        .opt("openDate", p.open_date)
        .nullable("tags", p.tags)
        .nullable("tagLabels", p.tag_labels)
        .nullable("paid", p.paid)
        .nullable("featured", p.featured)
        .nullable("accessType", p.access_type)
        .opt("requiredLevel", level)
        .opt("gameAddress", p.server_address)
        .opt("hostLabel", p.host_label)
        .opt("hostDatacenter", p.host_datacenter)
        .opt("hostCpu", p.host_cpu)
        .opt("hostRamGb", p.host_ram_gb)
        .opt("hostStorage", p.host_storage)
        .nullable("testing", p.testing)
        .opt("recommendedRamMb", p.recommended_ram_mb)
        .opt("minRamMb", p.min_ram_mb)
        .opt("availableBuilds", p.available_builds, builds);
    CV_TRY_VOID(r.read(v));
    // The slug is the one required key: it becomes the id by which get_profile finds the server,
    // and it stands in for a missing name.
    if (!slug) return fail("missing field `slug`");
    p.id = *slug;
    p.title = title.value_or(*slug);
    p.cover_url = resolve_cover_url(cover, cover_base);
    // Zero and negative levels mean no requirement and are left unset, so the interface gets null
    // for 0 and 5 for 5.
    if (level && *level > 0) p.required_level = level;
    return p;
}

// ---- writing ----------------------------------------------------------------------------------

template <class T>
ojson or_null(const std::optional<T>& v) {
    // An absent value is written as null and its key is kept, so the objects have the same keys
    // whatever the backend left out.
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
    // Read as unsigned char, because with a signed char the bytes above 127 would be negative and
    // fail the first comparison. Such bytes are let through here.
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
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // ']': "[::1]:8080" gives host "[::1]" and port "8080", while "[::1]x" is refused.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == authority.npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != authority.npos) {
        // A colon with nothing after it leaves an empty port, which the checks below accept like
        // no port at all.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty() || host == "[]") return false;
    // The length and digit checks must come before std::stoul, which throws on text without a
    // number and on values too large for it. Five digits still allow 65536 to 99999, hence the
    // range check after them.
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

}  // namespace

Result<http::Response> backend_get(AppState& st, const std::string& url,
                                   const std::optional<std::string>& token) {
    // Checked before a client is made, so an address that cannot be sent costs no connection and
    // gets the same wording as other transport failures.
    if (!address_parses(url)) return fail(transport_failure(http::failure_text(http::Failure::Builder)));
    http::Request r;
    r.url = url;
    // A blank token counts as none and the request goes out without the header. Otherwise the
    // token is used untrimmed, so one ending in a line break is refused below.
    if (token && !text::trim_white_space(*token).empty()) {
        std::string value = "Bearer " + *token;
        if (!header_value_allowed(value))
            return fail(transport_failure(http::failure_text(http::Failure::Builder)));
        r.headers.emplace_back("Authorization", std::move(value));
    }
    auto resp = make_client(st, ClientKind::Interface).send(r);
    // The client's own error detail is not used; the text is built from the kind of failure and
    // the address.
    if (!resp) return fail(transport_failure(http::failure_text(http::Failure::Send, url)));
    // A status outside 200-299 becomes an error and its body is dropped, so callers that go on to
    // parse a body know it came with a success.
    if (resp->status < 200 || resp->status > 299) return fail(http::status_failure_text(resp->status));
    return std::move(*resp);
}

namespace {

size_t count_code_points(std::string_view s) {
    // Counts the bytes that do not continue a UTF-8 sequence: "ду" is four bytes and gives 2. The
    // text is not validated.
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void form_encode(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Works byte by byte, so a letter outside ASCII becomes several escapes: "a b/ё" is written as
    // "a+b%2F%D1%91".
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
    // An empty array passes and gives an empty catalog; another kind of JSON value is refused like
    // broken text.
    if (!doc || !doc->is_array()) return fail(std::string(kBodyUnreadable));
    std::vector<ServerProfile> out;
    out.reserve(doc->size());
    for (const auto& item : *doc) {
        auto p = read_item(item, cover_base);
        // A single unreadable item fails the catalog, so a caller does not get a shortened list
        // that looks complete.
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
    // Must be tested before the plain "/" case, which it would also match. With base B,
    // "/api/x.png" becomes B/api/x.png, while "/x.png" and "x.png" both become
    // B/api/v1/images/x.png.
    if (v.starts_with("/api/")) return fmt::format("{}{}", cover_base, v);
    if (v.starts_with("/")) return fmt::format("{}/api/v1/images{}", cover_base, v);
    return fmt::format("{}/api/v1/images/{}", cover_base, v);
}

ojson server_profile_json(const ServerProfile& p) {
    // The key names are the interface's, not the backend's: slug comes out as "id", name as
    // "title" and gameAddress as "serverAddress". Renaming one here does not touch read_item.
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
    // JSON has no notation for infinity or NaN, so such a value is written as null, the same as an
    // absent one.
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
    // Starts as an array, so a server without builds gives [] and not null.
    ojson builds = ojson::array();
    for (const auto& b : p.available_builds) builds.push_back(build_json(b));
    o["availableBuilds"] = std::move(builds);
    return o;
}

void write_server_profile(const ServerProfile& p, std::string& out) {
    // Appends without clearing, so what the caller already gathered in `out` stays.
    out += server_profile_json(p).dump();
}

namespace {

// The whole catalog from the backend, in catalog order.
Result<std::vector<ServerProfile>> fetch_catalog(AppState& st,
                                                 const std::optional<std::string>& access_token) {
    std::string url = backend_url_as_is("/api/v2/servers/catalog");
    http::Response resp = CV_TRY(backend_get(st, url, access_token));
    // The cover base is resolved afresh and loses every trailing '/'.
    std::string cover_base = backend_url_trimmed("");
    // Only a body that cannot be read gets the broken-catalog prefix; transport and status
    // failures have already left through CV_TRY above with their own text.
    auto profiles = parse_catalog(resp.body, cover_base);
    if (!profiles) return fail(fmt::format("Битый каталог: {}", profiles.error()));
    return profiles;
}

}  // namespace

// Brings its own '?', so it must follow an address that has no query yet. For "iron chests" it
// gives "?q=iron+chests&limit=20".
std::string search_query_string(std::string_view query) {
    std::string out = "?q=";
    form_encode(query, out);
    out += "&limit=20";
    return out;
}

namespace {

Result<ojson> list_profiles(const Args& a, CommandContext& ctx) {
    // The argument is read before the request, so a malformed one is refused without using the
    // network.
    auto token = CV_TRY(a.opt_text("accessToken"));
    auto profiles = CV_TRY(fetch_catalog(ctx.state, token));
    ojson out = ojson::array();
    for (const auto& p : profiles) out.push_back(server_profile_json(p));
    return out;
}

Result<ojson> get_profile(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    auto token = CV_TRY(a.opt_text("accessToken"));
    // The catalog is fetched with the caller's token and searched here. Letter case is ignored for
    // ASCII, and the first match in catalog order wins.
    auto profiles = CV_TRY(fetch_catalog(ctx.state, token));
    for (const auto& p : profiles)
        if (text::ascii_iequal(p.id, slug)) return server_profile_json(p);
    return fail(fmt::format("Сборка {} не найдена", slug));
}

Result<json> search_by_mods(const Args& a, CommandContext& ctx) {
    std::string query = CV_TRY(a.text("query"));
    auto token = CV_TRY(a.opt_text("accessToken"));
    std::string_view trimmed = text::trim_white_space(query);
    // Fewer than two characters after trimming answer an empty list without a request: " a " stops
    // here, "ab" goes on. Counting code points, not bytes, keeps a single Cyrillic letter from
    // passing as two.
    if (count_code_points(trimmed) < 2) return json::array();
    std::string url = backend_url_as_is("/api/v2/servers/mods/search") + search_query_string(trimmed);
    http::Response resp = CV_TRY(backend_get(ctx.state, url, token));
    auto broken = [] { return fail(fmt::format("Битый ответ поиска: {}", kBodyUnreadable)); };
    auto doc = jsonx::parse_strict(resp.body);
    if (!doc || !doc->is_array()) return broken();
    json slugs = json::array();
    for (const auto& row : *doc) {
        std::optional<std::string> slug;
        // A row that does not read, or has no slug, fails the whole search just as a bad item
        // fails the catalog. Slugs that do read are passed on in the backend's order, repeats
        // included.
        if (!jsonx::Record("struct Row", {.array_at_least = 0}).opt("slug", slug).read(row) || !slug)
            return broken();
        slugs.push_back(*slug);
    }
    return slugs;
}

}  // namespace

}  // namespace corvesta::catalog

CV_COMMAND_FAMILY(profiles) {
    using namespace corvesta::catalog;
    t.add("list_profiles", CommandMode::Task, list_profiles);
    t.add("get_profile", CommandMode::Task, get_profile);
    t.add("search_by_mods", CommandMode::Task, search_by_mods);
}
