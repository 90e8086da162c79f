/*
 * Decides whether an address names an immutable file on one of the known CDN hosts, and builds the
 * addresses at which the same file can be tried on other mirrors. is_immutable_cdn_url is the
 * gate: it parses the address, then checks scheme, credentials, port, host, query and path, and
 * one failed check refuses it. cdn_mirror_candidates rewrites only addresses that pass this gate,
 * while mirror_attempt_url joins two web addresses without consulting it. Hosts, origins and the
 * storage prefix come from build-time macros.
 */
#include "launcher-shared/cdn.hpp"

#include <array>
#include <stdexcept>

#include "platform/os_error.hpp"
#include "platform/url.hpp"

namespace corvesta::cdn {

namespace {

constexpr std::array<std::string_view, 6> kSiteKinds = {"servers",  "gallery",    "launcher",
                                                        "modpacks", "privileges", "launcher-installer"};

// The origins are build settings checked by CMake; one that does not parse is a broken build.
std::string host_of_origin(const std::string& origin) {
    auto u = url::parse(origin);
    if (!u || u->host.empty()) throw std::logic_error("CDN origin is not an absolute URL: " + origin);
    return u->host;
}

// Built on the first call and shared afterwards. The provider is given as a bare host, so it is
// not parsed like the two origins.
const std::array<std::string, 3>& recognised_hosts() {
    static const std::array<std::string, 3> hosts = {host_of_origin(primary_origin()),
                                                     host_of_origin(secondary_origin()), provider_host()};
    return hosts;
}

bool lower_hex(std::string_view s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Checks the name after undoing percent escapes once, so an escaped spelling cannot hide a
// forbidden name: "%2e%2e" becomes ".." and is refused. A '%' left after decoding is refused too,
// so "%252F" (decoded to "%2F") fails.
bool site_file_name_ok(std::string_view seg) {
    if (seg.empty()) return false;
    std::string name;
    for (size_t i = 0; i < seg.size(); ++i) {
        if (seg[i] != '%') {
            name += seg[i];
            continue;
        }
        if (i + 2 >= seg.size() || hexval(seg[i + 1]) < 0 || hexval(seg[i + 2]) < 0) return false;
        name += static_cast<char>(hexval(seg[i + 1]) * 16 + hexval(seg[i + 2]));
        i += 2;
    }
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '%' || c == '/' || c == '\\') return false;
    if (lossy_utf8(name) != name) return false;
    return name != "." && name != "..";
}

// Empty pieces pass and values are not looked at: "v=3&&version=" is accepted, "v=3&x=1" is not.
bool query_ok(const std::optional<std::string>& query) {
    if (!query) return true;
    std::string_view q = *query;
    while (true) {
        size_t amp = q.find('&');
        std::string_view piece = q.substr(0, amp);
        if (!piece.empty()) {
            std::string name = url::form_decode(piece.substr(0, piece.find('=')));
            if (name != "version" && name != "v") return false;
        }
        if (amp == std::string_view::npos) return true;
        q.remove_prefix(amp + 1);
    }
}

// The storage prefix is optional and removed at most once, before any leading slashes.
bool path_ok(std::string path) {
    std::string prefix = storage_prefix();
    if (path.starts_with(prefix)) path.erase(0, prefix.size());
    size_t lead = path.find_first_not_of('/');
    path.erase(0, lead == std::string::npos ? path.size() : lead);
    // These views point into path, which must not change from here on.
    std::vector<std::string_view> segs;
    std::string_view rest = path;
    while (true) {
        size_t slash = rest.find('/');
        segs.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segs.size() == 3) {
        std::string_view file = segs[2];
        // The digest is split over two segments: 2 + 62 = 64 hex digits, and 62 plus the 5
        // characters of ".blob" gives 67.
        return segs[0] == "blobs" && lower_hex(segs[1], 2) && file.size() == 67 && file.ends_with(".blob") &&
               lower_hex(file.substr(0, 62), 62);
    }
    if (segs.size() == 4) {
        bool kind = false;
        for (auto k : kSiteKinds) kind |= segs[1] == k;
        return segs[0] == "site" && kind && lower_hex(segs[2], 64) && site_file_name_ok(segs[3]);
    }
    return false;
}

}  // namespace

std::string primary_origin() {
    return CORVESTA_CDN_PRIMARY_ORIGIN;
}
std::string secondary_origin() {
    return CORVESTA_CDN_SECONDARY_ORIGIN;
}
std::string provider_host() {
    return CORVESTA_CDN_PROVIDER_HOST;
}
std::string storage_prefix() {
    return CORVESTA_CDN_STORAGE_PREFIX;
}

bool is_immutable_cdn_url(std::string_view address) {
    auto u = url::parse(address);
    if (!u || u->scheme != "https") return false;
    if (!u->username.empty() || !u->password.empty()) return false;
    if (u->port.value_or(443) != 443) return false;
    bool host = false;
    for (const auto& h : recognised_hosts()) host |= !u->idn && u->host == h;
    if (!host) return false;
    return query_ok(u->query) && path_ok(u->path_text());
}

// The result is never empty: an address that fails the check comes back unchanged as the sole
// entry. Otherwise path and query are kept and the host is swapped, in the order of
// mirror_origins.
std::vector<std::string> cdn_mirror_candidates(std::string_view address) {
    if (!is_immutable_cdn_url(address)) return {std::string(address)};
    auto u = url::parse(address);
    std::vector<std::string> out;
    for (const auto& origin : mirror_origins()) {
        url::Url copy = *u;
        copy.host = host_of_origin(origin);
        copy.idn = false;
        copy.port.reset();
        out.push_back(copy.serialize());
    }
    return out;
}

std::vector<std::string> mirror_origins() {
    return {secondary_origin(), primary_origin()};
}

// With a base path of "/m/", the segments "m" and "" lose the empty one, then the address's
// segments follow, giving "/m/blobs/...". The query is taken from the address, even when it has
// none.
std::optional<std::string> mirror_attempt_url(std::string_view address, std::string_view base) {
    auto a = url::parse(address);
    auto b = url::parse(base);
    auto web = [](const url::Url& p) { return p.scheme == "http" || p.scheme == "https"; };
    if (!a || !b || !web(*a) || !web(*b)) return std::nullopt;
    // The base's own path is a prefix: its trailing '/' must not leave an empty segment.
    while (!b->path.empty() && b->path.back().empty()) b->path.pop_back();
    b->path.insert(b->path.end(), a->path.begin(), a->path.end());
    b->query = a->query;
    b->fragment.reset();
    return b->serialize();
}

}  // namespace corvesta::cdn
