/*
 * Sorts a build's files into classes by testing manifest fields and path text, and hashes file
 * contents. The classifiers keep no state and can be called in any order. Paths are compared as
 * lower-case copies, except for the reserved "cvcore" folders, which must match exactly. The
 * hash-verified class takes in the player-owned one by calling its test first.
 */
#include "commands/install/build_files.hpp"

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

bool entry_skipped_for_platform(const FileEntry& e, std::string_view key) {
    if (text::ascii_iequal(e.scope, "server")) return true;
    // No platform list means every platform, while a list that is present but empty matches no key
    // and skips the file.
    if (!e.os) return false;
    for (const auto& k : *e.os)
        if (k == key) return false;
    return true;
}

namespace {

bool has_slash(std::string_view p) {
    return p.find_first_of("/\\") != std::string_view::npos;
}

// Needs a separator right after `dir`, so "config/a" passes while "configs/a" and a bare "config"
// don't.
bool starts_with_dir(std::string_view lower, std::string_view dir) {
    return lower.size() > dir.size() && lower.substr(0, dir.size()) == dir &&
           (lower[dir.size()] == '/' || lower[dir.size()] == '\\');
}

}  // namespace

bool is_player_owned_file(std::string_view path) {
    if (path.empty() || has_slash(path)) return false;
    std::string l = text::ascii_lower(path);
    return l == "options.txt" || l == "servers.dat" || l == "servers.dat_old" || l == "optionsof.txt" ||
           l == "optionsshaders.txt";
}

bool is_hash_verified_path(std::string_view path) {
    if (path.empty()) return false;
    if (is_player_owned_file(path)) return true;
    std::string l = text::ascii_lower(path);
    if (starts_with_dir(l, "config")) return true;
    if (!has_slash(l) && l.ends_with(".lang")) return true;
    if (l.starts_with("mods/.connector/") || l.starts_with("mods\\.connector\\")) return true;
    if (starts_with_dir(l, "shaderpacks")) {
        // Both separators are one character, so this cut also fits "shaderpacks\". What remains
        // must be a direct child: "shaderpacks/a.txt" passes, "shaderpacks/a.zip" and
        // "shaderpacks/a/b" don't.
        std::string_view rest = std::string_view(l).substr(std::string_view("shaderpacks/").size());
        return !rest.empty() && !has_slash(rest) && !rest.ends_with(".zip");
    }
    return false;
}

bool is_overlay_config_path(std::string_view path, int64_t size) {
    // The limit is inclusive: 65536 bytes still qualifies, 65537 doesn't.
    if (size > 65536 || path.empty()) return false;
    std::string l = text::ascii_lower(path);
    for (char& c : l)
        if (c == '\\') c = '/';
    return l.starts_with("config/") || l.starts_with("defaultconfigs/") || l.starts_with("kubejs/");
}

bool is_reserved_component(const FileEntry& e) {
    if (!text::ascii_iequal(e.scope, "client")) return false;
    const std::string& p = e.path;
    if (p.find('\\') != std::string::npos) return false;
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        std::string_view part =
            std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty parts refuse leading, doubled and trailing slashes; with "." and ".." refused too,
        // the first two parts really name the folder the file lies in.
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    // Three parts are the least: "cvcore/uihost/a" qualifies, "cvcore/uihost" alone doesn't.
    if (parts.size() < 3 || parts[0] != "cvcore") return false;
    static constexpr std::string_view kHosts[] = {"uihost", "uihost-linux-x64", "uihost-macos-x64",
                                                  "uihost-win-x64", "uihost-macos-arm64"};
    for (auto h : kHosts)
        if (parts[1] == h) return true;
    return false;
}

std::string normalize_slashes(const fs::path& p) {
    std::string s = path_text(p);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// The reason for a failed read is dropped, so callers can't tell a missing file from an unreadable
// one.
std::optional<std::string> sha256_file_hex(const fs::path& p) {
    auto digest = crypto::sha256_file(p);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

}  // namespace corvesta::install
