#include "platform/url.hpp"

#include <memory>

#include <curl/curl.h>

namespace corvesta::url {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::optional<Parts> parse(std::string_view text) {
    Handle u(curl_url());
    if (!u) return std::nullopt;
    std::string t(text);
    if (t.find('\0') != std::string::npos) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    Parts p;
    auto scheme = get(u.get(), CURLUPART_SCHEME);
    auto host = get(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    p.scheme = *scheme;
    for (char& c : p.scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    p.host = *host;
    if (auto port = get(u.get(), CURLUPART_PORT)) {
        try {
            int v = std::stoi(*port);
            if (v < 0 || v > 65535) return std::nullopt;
            p.port = static_cast<uint16_t>(v);
        } catch (...) {
            return std::nullopt;
        }
    }
    p.path = get(u.get(), CURLUPART_PATH).value_or("/");
    p.query = get(u.get(), CURLUPART_QUERY);
    p.has_user = get(u.get(), CURLUPART_USER).has_value() || get(u.get(), CURLUPART_PASSWORD).has_value();
    return p;
}

uint16_t effective_port(const Parts& p) {
    if (p.port) return *p.port;
    if (p.scheme == "https") return 443;
    if (p.scheme == "http") return 80;
    return 0;
}

std::optional<std::string> build(const Parts& p) {
    Handle u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_SCHEME, p.scheme.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_HOST, p.host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_PATH, p.path.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (p.port && curl_url_set(u.get(), CURLUPART_PORT, std::to_string(*p.port).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    if (p.query && curl_url_set(u.get(), CURLUPART_QUERY, p.query->c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    return get(u.get(), CURLUPART_URL);
}

}  // namespace corvesta::url
