#include "commands/install/overlay_merge.hpp"

#include <sys/stat.h>
#include <cstdint>
#include <map>
#include <set>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

namespace {

// Decodes one code point; answers its length, 0 when the bytes are not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
    cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Length of the white space at the start of valid UTF-8 text.
size_t leading_space(std::string_view s) {
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        size_t n = decode_utf8(s, i, cp);
        if (n == 0 || !text::is_unicode_white_space(cp)) break;
        i += n;
    }
    return i;
}

// Trims Unicode white space from valid UTF-8 text.
std::string_view utrim(std::string_view s) {
    s.remove_prefix(leading_space(s));
    // Walk forward remembering where the last non-space character ended.
    size_t end = 0;
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decode_utf8(s, i, cp);
        if (n == 0) return s;
        i += n;
        if (!text::is_unicode_white_space(cp)) end = i;
    }
    return s.substr(0, end);
}

std::string_view byte_trim(std::string_view s) {
    auto sp = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_lines(std::string_view s) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, lf - start));
        start = lf + 1;
    }
}

bool is_header(std::string_view trimmed) {
    return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

std::string full_key(const std::string& section, std::string_view key) {
    if (section.empty()) return std::string(key);
    std::string k = section;
    k += '.';
    k += key;
    return k;
}

}  // namespace

bool has_multiline_string(std::string_view content) {
    return content.find("\"\"\"") != std::string_view::npos || content.find("'''") != std::string_view::npos;
}

std::string merge_player_keys(std::string_view build, std::string_view player,
                              const std::vector<std::string>& player_keys) {
    std::map<std::string, std::string> values;
    std::string section;
    for (std::string_view line : split_lines(player)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!valid_utf8(line)) continue;
        std::string_view t = utrim(line);
        if (t.empty() || t.front() == '#') continue;
        if (is_header(t)) {
            section = std::string(utrim(t.substr(1, t.size() - 2)));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = utrim(t.substr(0, eq));
        if (key.empty() || key.find(' ') != std::string_view::npos) continue;
        values[full_key(section, key)] = std::string(utrim(t.substr(eq + 1)));
    }
    std::set<std::string> wanted(player_keys.begin(), player_keys.end());

    std::string out;
    out.reserve(build.size());
    section.clear();
    bool first = true;
    for (std::string_view line : split_lines(build)) {
        if (!first) out.push_back('\n');
        first = false;
        bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        if (!valid_utf8(line)) {
            out.append(line);
        } else {
            std::string_view t = utrim(line);
            size_t eq = line.find('=');
            if (is_header(t)) {
                section = std::string(utrim(t.substr(1, t.size() - 2)));
                out.append(line);
            } else if (eq != std::string_view::npos) {
                std::string key = full_key(section, utrim(line.substr(0, eq)));
                std::string_view own = utrim(line.substr(eq + 1));
                auto pv = values.find(key);
                if (wanted.contains(key) && pv != values.end() && pv->second != own) {
                    std::string_view after = line.substr(eq + 1);
                    out.append(line.substr(0, eq + 1));
                    out.append(after.substr(0, leading_space(after)));
                    out.append(pv->second);
                } else {
                    out.append(line);
                }
            } else {
                out.append(line);
            }
        }
        if (cr) out.push_back('\r');
    }
    return out;
}

std::optional<std::string> normalized_content_hash(std::string_view content) {
    if (has_multiline_string(content)) return std::nullopt;
    crypto::Sha256Stream h;
    for (std::string_view line : split_lines(content)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = byte_trim(line);
        if (t.empty() || t.front() == '#') continue;
        h.update(t);
        h.update("\n");
    }
    return h.hex();
}

std::optional<std::string> normalized_config_hash(std::string_view name, const std::filesystem::path& file) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() <= 3 ||
        !(lower.ends_with(".ini") || lower.ends_with(".toml") || lower.ends_with(".cfg")))
        return std::nullopt;
    struct stat sb {};
    if (::stat(file.c_str(), &sb) != 0 || sb.st_size > 65536) return std::nullopt;
    auto content = files::read_file(file);
    if (!content) return std::nullopt;
    return normalized_content_hash(*content);
}

}  // namespace corvesta::install
