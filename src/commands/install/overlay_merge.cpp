/*
 * Carries chosen player settings into a build's line-based key = value text, and fingerprints a
 * config file so that two copies differing only in comments or outer spacing compare equal. The
 * merge makes two passes: the player's text fills a map of full keys to values, then the build's
 * text is copied line by line with wanted values swapped in. It does not test for multi-line
 * strings itself, so the caller checks both texts first; the fingerprint makes that check on its
 * own.
 */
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

std::string_view byte_trim(std::string_view s) {
    auto sp = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// The pieces are views into `s`, whose buffer must outlive them. There is always at least one:
// "a\n" gives "a" and "", and that empty last piece lets the merge reproduce a final newline.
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

// Keys before the first header stay bare. A dotted top-level key "a.b" and key "b" under [a] give
// the same full key.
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
        if (!text::is_valid_utf8(line)) continue;
        std::string_view t = text::trim_white_space(line);
        if (t.empty() || t.front() == '#') continue;
        if (is_header(t)) {
            section = std::string(text::trim_white_space(t.substr(1, t.size() - 2)));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = text::trim_white_space(t.substr(0, eq));
        if (key.empty() || key.find(' ') != std::string_view::npos) continue;
        // A repeated key keeps its last value. Everything after the first '=' is taken as it
        // stands, including quotes and any trailing comment.
        values[full_key(section, key)] = std::string(text::trim_white_space(t.substr(eq + 1)));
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
        if (!text::is_valid_utf8(line)) {
            out.append(line);
        } else {
            std::string_view t = text::trim_white_space(line);
            // Searched in the untrimmed line, so the offset can be used to copy the build's own
            // indentation and key spelling.
            size_t eq = line.find('=');
            if (is_header(t)) {
                section = std::string(text::trim_white_space(t.substr(1, t.size() - 2)));
                out.append(line);
            } else if (eq != std::string_view::npos) {
                std::string key = full_key(section, text::trim_white_space(line.substr(0, eq)));
                std::string_view after = line.substr(eq + 1);
                std::string_view own = text::trim_white_space(after);
                auto pv = values.find(key);
                // An equal value leaves the build's line byte for byte as it was. Keys found only
                // in the player's text are not added.
                if (wanted.contains(key) && pv != values.end() && pv->second != own) {
                    // With the build's "  fov = 70" and the player's "fov=90", this copies "  fov
                    // =", then the space, then "90", giving "  fov = 90".
                    out.append(line.substr(0, eq + 1));
                    // The white space the trim took off the value's front.
                    out.append(after.substr(0, static_cast<size_t>(own.data() - after.data())));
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

namespace {

// `normalized_config_hash` over content already read.
std::optional<std::string> normalized_content_hash(std::string_view content) {
    if (has_multiline_string(content)) return std::nullopt;
    crypto::Sha256Stream h;
    for (std::string_view line : split_lines(content)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view t = byte_trim(line);
        if (t.empty() || t.front() == '#') continue;
        h.update(t);
        // The separator keeps line boundaries in the hash: "ab", "c" and "a", "bc" would otherwise
        // hash alike.
        h.update("\n");
    }
    return h.hex();
}

}  // namespace

// `name` only supplies the extension, so a blob stored under its hash can be fingerprinted by its
// entry's path.
std::optional<std::string> normalized_config_hash(std::string_view name, const std::filesystem::path& file) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() <= 3 ||
        !(lower.ends_with(".ini") || lower.ends_with(".toml") || lower.ends_with(".cfg")))
        return std::nullopt;
    struct stat sb {};
    // Exactly 65536 bytes still passes.
    if (::stat(file.c_str(), &sb) != 0 || sb.st_size > 65536) return std::nullopt;
    auto content = files::read_file(file);
    if (!content) return std::nullopt;
    return normalized_content_hash(*content);
}

}  // namespace corvesta::install
