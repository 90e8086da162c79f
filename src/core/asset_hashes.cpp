/*
 * Picks the inline scripts out of a page and turns script bytes into policy hash sources.
 * inline_scripts finds each opening tag without regard to case, lets scan_tag walk its attributes,
 * and takes the text up to the next closing tag. The text is cut out unchanged, because a hash
 * over altered bytes would not match the script.
 */
#include "core/asset_hashes.hpp"

#include <cctype>

#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace corvesta::assets {

std::string sha256_source(std::string_view bytes) {
    crypto::Sha256Stream sha;
    sha.update(bytes);
    auto digest = sha.finish();
    if (!digest) return {};  // no source: the script stays refused
    return "'sha256-" + base64::encode({reinterpret_cast<const char*>(digest->data()), digest->size()}) + "'";
}

namespace {

// Only s is folded to lower case, so word must already be lower case.
bool iequal_at(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

size_t ifind(std::string_view s, std::string_view word, size_t from) {
    for (size_t p = from; p + word.size() <= s.size(); ++p)
        if (iequal_at(s, p, word)) return p;
    return std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Reads the attributes of an opening tag from pos (just after the tag name) up to its '>'.
// Answers the position after '>' and whether a src attribute is present.
size_t scan_tag(std::string_view s, size_t pos, bool& has_src) {
    has_src = false;
    while (pos < s.size()) {
        while (pos < s.size() && (is_space(s[pos]) || s[pos] == '/')) ++pos;
        if (pos >= s.size()) break;
        if (s[pos] == '>') return pos + 1;
        // A stray '=' here gives an empty name and is then consumed below, so each round moves
        // forward.
        size_t name_start = pos;
        while (pos < s.size() && !is_space(s[pos]) && s[pos] != '=' && s[pos] != '>' && s[pos] != '/') ++pos;
        std::string_view name = s.substr(name_start, pos - name_start);
        // The length test keeps names such as "srcset" from counting as src.
        if (name.size() == 3 && iequal_at(name, 0, "src")) has_src = true;
        while (pos < s.size() && is_space(s[pos])) ++pos;
        if (pos < s.size() && s[pos] == '=') {
            ++pos;
            while (pos < s.size() && is_space(s[pos])) ++pos;
            // A quoted value is skipped as a whole, so a '>' inside it does not end the tag.
            if (pos < s.size() && (s[pos] == '"' || s[pos] == '\'')) {
                char q = s[pos++];
                while (pos < s.size() && s[pos] != q) ++pos;
                if (pos < s.size()) ++pos;
            } else {
                while (pos < s.size() && !is_space(s[pos]) && s[pos] != '>') ++pos;
            }
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> out;
    size_t pos = 0;
    // For "<script>a()</script>" the name ends at 7, the body starts at 8, the closing tag is
    // found at 11, the text is "a()" and the search goes on from 19.
    while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
        size_t after_name = pos + 7;
        // A longer name that merely begins with "script" is another element and is passed over.
        if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
            html[after_name] != '/') {
            pos = after_name;
            continue;
        }
        bool has_src = false;
        size_t body = scan_tag(html, after_name, has_src);
        if (body == std::string_view::npos) break;
        size_t end = ifind(html, "</script", body);
        if (end == std::string_view::npos) break;
        // A script with src is left out, but its body is still skipped, so a "<script" within it
        // is not taken for a tag.
        if (!has_src) out.emplace_back(html.substr(body, end - body));
        pos = end + 8;
    }
    return out;
}

}  // namespace corvesta::assets
