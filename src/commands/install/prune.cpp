#include "commands/install/prune.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "commands/install/build_files.hpp"
#include "commands/install/game_paths.hpp"
#include "core/launch_error.hpp"
#include "core/launcher_log.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

namespace {

constexpr std::string_view kKeptPrefixes[] = {"config/journeymap", "config/xaero", "config/ftbchunks",
                                              "config/voicechat"};

std::string relative_text(const fs::path& p, const fs::path& game) {
    return normalize_slashes(p.lexically_relative(game));
}

// normalize_slashes of a path given as text, without making a path of it.
std::string slashed(std::string_view s) {
    std::string t = lossy_utf8(s);
    for (char& c : t)
        if (c == '\\') c = '/';
    return t;
}

std::string lower_key(std::string_view k) {
    std::string s = lossy_utf8(k);
    for (char& c : s)
        if (c == '\\') c = '/';
    return text::to_lower_unicode(s);
}

// A pack of the previous build as a regular file in its folder, that folder reached without
// following a link.
struct OldPack {
    paths::Beneath at;

    std::optional<std::string> hash() const {
        files::HeldFile fd(paths::open_file_at(at.dir.fd(), at.name, O_RDONLY));
        if (fd.fd() < 0) return std::nullopt;
        std::vector<char> buf(65536);
        auto h = crypto::sha256_fd(fd.fd(), buf);
        if (!h) return std::nullopt;
        return std::move(*h);
    }
};

std::optional<OldPack> open_pack(const fs::path& game_dir, const paths::Parts& parts) {
    auto at = paths::open_parent_beneath(game_dir, parts);
    struct stat sb {};
    if (!at || ::fstatat(at->dir.fd(), at->name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(sb.st_mode))
        return std::nullopt;
    return OldPack{std::move(*at)};
}

// What the walk needs of the previously applied set: whether there was one, and its lower-cased
// keys under "config/", the only ones it looks up.
struct PreviousConfig {
    bool any = false;
    std::unordered_set<std::string> paths;
};

// Whether a record key may lower-case to a path under "config/": a key of ASCII alone is told by
// its first seven characters, so thousands of other keys are never lower-cased.
bool may_be_config_key(std::string_view k) {
    constexpr std::string_view kConfig = "config/";
    for (unsigned char c : k)
        if (c >= 0x80) return true;
    if (k.size() < kConfig.size()) return false;
    for (size_t i = 0; i < kConfig.size(); ++i) {
        char c = k[i] == '\\' ? '/' : k[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kConfig[i]) return false;
    }
    return true;
}

// Walks one folder below the game folder. `managed` holds the build's paths relative to the game
// folder, '\\' written as '/'.
void prune_unmanaged_files(const fs::path& dir, const std::unordered_set<std::string>& managed,
                           const PreviousConfig& previous, uint32_t& removed,
                           std::vector<std::string>& kept_stale_paths, const fs::path& game_dir) {
    std::string dir_entry = relative_text(dir, game_dir) + "/";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        eprintln(
            fmt::format("[launch_v2] prune: не прочитать каталог {}: {}", path_text(dir), os_error_text(ec)));
        kept_stale_paths.push_back(dir_entry);
        return;
    }
    std::string rel;  // the entry's path relative to the game folder, one buffer for the walk
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            eprintln(fmt::format("[launch_v2] prune: не прочитать запись в {}: {}", path_text(dir),
                                 os_error_text(ec)));
            kept_stale_paths.push_back(dir_entry);
            break;
        }
        const fs::path& p = it->path();
        // The entry's own type (a link is not followed), from the listing where the file system
        // gives it, so a walk over thousands of files needs no lookup per file. (The entry's
        // is_* tests use the listed type; its symlink_status() would ask the file system.)
        std::error_code type_ec;
        bool is_dir = !it->is_symlink(type_ec) && !type_ec && it->is_directory(type_ec);
        if (type_ec) {
            eprintln(fmt::format("[launch_v2] prune: не прочитать запись в {}: {}", path_text(dir),
                                 os_error_text(type_ec)));
            kept_stale_paths.push_back(dir_entry);
            continue;
        }
        std::string_view name = p.native();
        name.remove_prefix(name.rfind('/') + 1);
        rel.assign(dir_entry);
        if (text::is_valid_utf8(name)) {
            for (char c : name) rel.push_back(c == '\\' ? '/' : c);
        } else {
            rel += slashed(name);
        }
        // Every kept prefix lies under "config/": elsewhere the walk lower-cases nothing.
        std::string low;
        if (may_be_config_key(rel)) low = text::to_lower_unicode(rel);
        bool kept = false;
        for (std::string_view k : kKeptPrefixes)
            if (low.starts_with(k)) kept = true;
        if (kept) continue;
        if (is_dir) {
            prune_unmanaged_files(p, managed, previous, removed, kept_stale_paths, game_dir);
            continue;
        }
        if (previous.any && low.starts_with("config/") && !previous.paths.contains(low)) continue;
        if (managed.contains(rel)) continue;
        // A symbolic link is removed as itself; what it points to is never touched.
        if (::unlink(p.c_str()) != 0) {
            eprintln(fmt::format("[launch_v2] prune: не удалить {}: {}", path_text(p), os_error_text(errno)));
            kept_stale_paths.push_back(rel);
        } else {
            eprintln(fmt::format("[launch_v2] prune: удалён неуправляемый {}", path_text(p)));
            ++removed;
        }
    }
}

}  // namespace

PruneOutcome prune_game_dir(const GameFolder& folder, const CheckedBuild& build,
                            const AppliedFiles& previous) {
    const fs::path& game_dir = folder.path();
    PruneOutcome out;
    std::unordered_set<std::string> managed;
    managed.reserve(build.files().size());
    for (const auto& e : build.files()) managed.insert(slashed(e.path));
    PreviousConfig prev;
    prev.any = !previous.empty();
    for (const auto& [k, v] : previous)
        if (may_be_config_key(k)) prev.paths.insert(lower_key(k));

    for (std::string_view d : managed_dirs()) {
        fs::path dir = game_dir / std::string(d);
        struct stat sb {};
        // A managed folder that is a link leads elsewhere: it is not walked.
        if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
        prune_unmanaged_files(dir, managed, prev, out.removed, out.kept_stale_paths, game_dir);
    }

    for (const auto& [key, recorded] : previous) {
        if (!key.starts_with("resourcepacks/") && !key.starts_with("shaderpacks/")) continue;
        // Keys come from a file on disk: only plain relative paths are looked at, and only
        // through real folders.
        auto parts = paths::relative_parts(key, kGamePathRules);
        if (!parts) continue;
        if (managed.contains(normalize_slashes(fs::path(key)))) continue;
        fs::path f = game_dir / key;
        auto pack = open_pack(game_dir, *parts);
        if (!pack) continue;
        auto h = pack->hash();
        if (!h) {
            eprintln(fmt::format("[launch_v2] не прочитать {} — оставляем до повторной проверки", key));
            out.kept_stale_paths.push_back(key);
            continue;
        }
        if (!text::ascii_iequal(*h, recorded)) {
            eprintln(fmt::format("[launch_v2] {} заменён игроком — оставляем", key));
            continue;
        }
        if (::unlinkat(pack->at.dir.fd(), pack->at.name.c_str(), 0) != 0) {
            eprintln(fmt::format("[launch_v2] не удалить {}: {}", path_text(f), os_error_text(errno)));
            out.kept_stale_paths.push_back(key);
        } else {
            ++out.removed;
            eprintln(fmt::format("[launch_v2] убран пак прошлой версии сборки: {}", key));
        }
    }
    return out;
}

namespace {

// Every regular file below `dir` whose normalised relative path is not in `known`, with its size.
void collect_unmanaged_files(const fs::path& game_dir, const fs::path& dir,
                             const std::unordered_set<std::string>& known,
                             std::vector<std::pair<std::string, uint64_t>>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        fs::path p = it->path();
        struct stat sb {};
        if (::lstat(p.c_str(), &sb) != 0) continue;
        if (S_ISDIR(sb.st_mode)) {
            collect_unmanaged_files(game_dir, p, known, out);
        } else if (S_ISREG(sb.st_mode)) {
            std::string rel = relative_text(p, game_dir);
            if (!known.contains(rel)) out.emplace_back(rel, static_cast<uint64_t>(sb.st_size));
        }
    }
}

}  // namespace

void log_player_resource_packs(EventSink& events, const std::vector<FileEntry>& entries,
                               const fs::path& game_dir) {
    std::unordered_set<std::string> known;
    for (const auto& e : entries) known.insert(normalize_slashes(fs::path(e.path)));
    fs::path packs = game_dir / "resourcepacks";
    struct stat sb {};
    if (::lstat(packs.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
    std::vector<std::pair<std::string, uint64_t>> found;
    collect_unmanaged_files(game_dir, packs, known, found);
    if (found.empty()) return;
    launch_log(events, "info", fmt::format("Свои ресурс-паки: {}", found.size()));
}

}  // namespace corvesta::install
