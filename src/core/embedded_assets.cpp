/*
 * Holds the interface's files brotli-packed and answers requests for them. A request path is
 * turned into candidate keys, the first key present is found by binary search and unpacked, and
 * the body gets a content type and, for HTML, a policy with its script hashes. Entries are views,
 * so the bytes behind them must outlive the table; tables built from plain files own theirs
 * through a shared pointer.
 */
#include "core/embedded_assets.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/asset_hashes.hpp"
#include "core/launcher_log.hpp"

namespace corvesta::assets {

EmbeddedAssetTable::EmbeddedAssetTable(
    std::vector<Entry> entries, std::vector<std::string> script_hashes,
    std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : entries_(std::move(entries)),
      script_hashes_(std::move(script_hashes)),
      page_hashes_(std::move(page_hashes)) {
    // The lookup is a binary search, so the order is set here whatever order the caller gave.
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

EmbeddedAssetTable EmbeddedAssetTable::from_files(const std::map<std::string, std::string>& files) {
    auto owned = std::make_shared<std::vector<std::string>>();
    // Two strings per file, key and packed bytes. The entries keep views into these strings, and a
    // reallocation would move them and leave views of short ones dangling, so the full capacity is
    // taken up front.
    owned->reserve(files.size() * 2);
    std::vector<Entry> entries;
    std::vector<std::string> scripts;
    std::map<std::string, std::vector<std::string>, std::less<>> pages;
    for (const auto& [key, bytes] : files) {
        size_t cap = BrotliEncoderMaxCompressedSize(bytes.size());
        std::string packed(cap ? cap : 16, '\0');
        // Goes in as the buffer's capacity and comes back as the packed length, to which the
        // buffer is then cut.
        size_t n = packed.size();
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &n,
                              reinterpret_cast<uint8_t*>(packed.data()));
        packed.resize(n);
        owned->push_back(key);
        std::string_view k = owned->back();
        owned->push_back(std::move(packed));
        entries.push_back({k, owned->back(), bytes.size()});
        if (key.ends_with(".js")) scripts.push_back(sha256_source(bytes));
        if (key.ends_with(".html")) {
            std::vector<std::string> own;
            for (const auto& s : inline_scripts(bytes)) own.push_back(sha256_source(s));
            if (!own.empty()) pages.emplace(key, std::move(own));
        }
    }
    EmbeddedAssetTable t(std::move(entries), std::move(scripts), std::move(pages));
    // Moving the pointer leaves the strings where they are, so the views stay valid; copies of the
    // table share the same storage.
    t.owned_ = std::move(owned);
    return t;
}

const Entry* EmbeddedAssetTable::find(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const Entry& e, std::string_view k) { return e.key < k; });
    // The search gives the first key not less than the wanted one, which may be a different key or
    // the end.
    return it != entries_.end() && it->key == key ? &*it : nullptr;
}

bool EmbeddedAssetTable::contains(std::string_view key) const {
    return find(key) != nullptr;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
    const Entry* e = find(key);
    if (!e) return std::nullopt;
    std::string out(e->size, '\0');
    size_t n = out.size();
    auto rc = BrotliDecoderDecompress(e->brotli.size(), reinterpret_cast<const uint8_t*>(e->brotli.data()),
                                      &n, reinterpret_cast<uint8_t*>(out.data()));
    // The buffer has exactly the recorded size, so a longer stream fails to decode and a shorter
    // one is caught by the length check.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e->size) {
        // The table was built with this program: a file that does not unpack is a fault, not a miss.
        log_error("assets", fmt::format("{}: встроенный файл не распаковался", key));
        return std::nullopt;
    }
    return out;
}

std::vector<std::string> EmbeddedAssetTable::hashes(std::string_view html_key) const {
    std::vector<std::string> out = script_hashes_;
    if (auto it = page_hashes_.find(html_key); it != page_hashes_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

std::string policy_with_hashes(const std::vector<std::string>& hashes) {
    std::string policy(kContentSecurityPolicy);
    if (hashes.empty()) return policy;
    std::string extra;
    for (const auto& h : hashes) extra += " " + h;
    const std::string_view directive = "script-src";
    size_t at = policy.find(directive);
    if (at == std::string::npos) return policy;
    // The hashes go in before the directive's semicolon, or at the end if it is the last one:
    // "script-src 'self'; img-src *" with the hash 'sha256-X' becomes "script-src 'self'
    // 'sha256-X'; img-src *". Each hash brings its own leading space.
    size_t end = policy.find(';', at);
    policy.insert(end == std::string::npos ? policy.size() : end, extra);
    return policy;
}

namespace {

struct Mime {
    std::string_view ext, type;
};

// No extension here is the ending of another, since each starts with its dot, so the order of the
// rows does not affect the match.
constexpr std::array<Mime, 22> kMimes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
}};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// By the file name's extension, else by the first bytes.
std::string content_type_for(std::string_view key, std::string_view head) {
    // Only the part after the last slash counts, in lower case: "/assets/App.JS" is matched as
    // "app.js". A key without a slash is taken whole.
    std::string name =
        lower_ascii(key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1));
    for (const auto& m : kMimes)
        if (name.ends_with(m.ext)) return std::string(m.type);
    auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("\xff\xd8\xff")) return "image/jpeg";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("wOF2")) return "font/woff2";
    if (starts("wOFF")) return "font/woff";
    // A RIFF file names its format at offset 8, after a four-byte size. The length is checked
    // first because substr throws when the offset lies past the end.
    if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
    std::string_view trimmed = head;
    while (!trimmed.empty() &&
           (trimmed[0] == ' ' || trimmed[0] == '\n' || trimmed[0] == '\r' || trimmed[0] == '\t'))
        trimmed.remove_prefix(1);
    // Fifteen characters cover the longest prefix tested below, "<!doctype html" with fourteen.
    std::string low = lower_ascii(trimmed.substr(0, 15));
    if (low.starts_with("<!doctype html") || low.starts_with("<html")) return "text/html; charset=utf-8";
    if (low.starts_with("<svg") || low.starts_with("<?xml")) return "image/svg+xml";
    if (low.starts_with("{") || low.starts_with("[")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

std::optional<Served> serve(const EmbeddedAssetTable& table, std::string_view path) {
    // "/app/settings?tab=1" becomes "app/settings", which is then tried as "/app/settings",
    // "/app/settings.html", "/app/settings/index.html" and at last "/index.html". The cut comes
    // first so that a query never becomes part of a key.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string base = path.empty() ? "index.html" : std::string(path);
    const std::string candidates[] = {"/" + base, "/" + base + ".html", "/" + base + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        if (!table.contains(key)) continue;
        auto body = table.get(key);
        // A file that is present but does not unpack ends the request; going on would answer with
        // a different document under this address.
        if (!body) return std::nullopt;
        Served s;
        s.key = key;
        s.content_type = content_type_for(key, std::string_view(*body).substr(0, 64));
        if (key.ends_with(".html")) s.csp = policy_with_hashes(table.hashes(key));
        // Moved out only now, because the content type above is still read from these bytes.
        s.body = std::move(*body);
        return s;
    }
    return std::nullopt;
}

}  // namespace corvesta::assets
