/*
 * Keeps the runtime cache small without pulling a runtime from under a process that needs it.
 * keep_runtime records the current and the previous runtime in the keep file, and gc_uihost_cache
 * deletes the other runtime folders unless a recent partial download or a held lock file protects
 * them. A caller that wants a new runtime to survive must therefore record it before it starts the
 * clean-up.
 */
#include "commands/menu_engine/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::menu_engine {

namespace {

constexpr int64_t kRecentPartSeconds = 604'800;

// Removes a real folder with its content; anything else (a file, a link) is refused.
bool remove_dir_all(const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return paths::remove_tree(p).has_value();
}

// A folder that cannot be opened, or is a link, answers false and so gets no protection from this
// check.
bool has_recent_part(const fs::path& entry) {
    auto dir = files::HeldFile::open(entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!dir) return false;
    files::FolderList list(std::move(*dir));
    if (!list.valid()) return false;
    const int64_t cutoff =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        kRecentPartSeconds;
    while (dirent* de = list.next()) {
        std::string_view name = de->d_name;
        if (!name.ends_with(".part")) continue;
        struct stat st;
        if (::fstatat(list.fd(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The cutoff is in whole seconds, so a file from that very second is recent only when its
        // nanoseconds put it past the start of the second.
        if (st.st_mtim.tv_sec > cutoff || (st.st_mtim.tv_sec == cutoff && st.st_mtim.tv_nsec > 0))
            return true;
    }
    return false;
}

}  // namespace

Result<fs::path> uihost_cache_dir(AppState& state) {
    // Used only through real folders: a link planted as "cache" or "uihost" is refused.
    return data_subdir(state, "cache/uihost", false);
}

// Accepts two forms, ["a", null] and {"current": "a", "previous": null}, which give the same
// state. A wrong type in either field refuses the whole record.
std::optional<KeepState> parse_keep_state(std::string_view text) {
    auto v = jsonx::parse_strict(text);
    if (!v) return std::nullopt;
    // The outer optional says whether the type is allowed, the inner one whether there is a text:
    // null gives a present but empty value, a number gives none.
    auto opt_text = [](const json& p) -> std::optional<std::optional<std::string>> {
        if (p.is_null()) return std::optional<std::string>{};
        if (p.is_string()) return std::optional<std::string>(p.get<std::string>());
        return std::nullopt;
    };
    if (v->is_array()) {
        if (v->size() != 2 || !(*v)[0].is_string()) return std::nullopt;
        auto prev = opt_text((*v)[1]);
        if (!prev) return std::nullopt;
        return KeepState{(*v)[0].get<std::string>(), *prev};
    }
    if (!v->is_object()) return std::nullopt;
    auto cur = v->find("current");
    if (cur == v->end() || !cur->is_string()) return std::nullopt;
    KeepState k{cur->get<std::string>(), std::nullopt};
    if (auto prev = v->find("previous"); prev != v->end()) {
        auto p = opt_text(*prev);
        if (!p) return std::nullopt;
        k.previous = *p;
    }
    return k;
}

std::optional<KeepState> read_keep_state(const fs::path& cache_folder) {
    auto text = paths::read_state_file(cache_folder / kKeepFileName);
    if (!text) return std::nullopt;
    return parse_keep_state(*text);
}

void keep_runtime(const fs::path& cache_folder, std::string_view runtime_key) {
    std::optional<std::string> previous;
    // With A current and B previous, recording C gives C and A. Recording A again keeps B as
    // previous, since otherwise the runtime would become its own predecessor and B would lose its
    // protection.
    if (auto st = read_keep_state(cache_folder))
        previous =
            st->current.empty() || st->current == runtime_key ? st->previous : std::optional(st->current);
    (void)files::make_dirs(cache_folder);  // a missing folder shows in the write
    ojson o = ojson::object();
    o["current"] = std::string(runtime_key);
    o["previous"] = previous ? ojson(*previous) : ojson(nullptr);
    // The replace handler swaps invalid UTF-8 for a substitute character; the default handler
    // would throw.
    std::string text = o.dump(-1, ' ', false, ojson::error_handler_t::replace);
    // Best effort: a failed write leaves the old record in place.
    (void)files::write_atomic(cache_folder / kKeepFileName, text, {.mode = 0666});
}

files::HeldFile try_lock_file(const fs::path& lock_path) {
    auto fd = files::HeldFile::open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (!fd || ::flock(fd->fd(), LOCK_EX | LOCK_NB) != 0) return {};
    return std::move(*fd);
}

void gc_uihost_cache(const fs::path& cache_folder, const std::optional<std::string>& keep_current,
                     const std::optional<std::string>& keep_previous) {
    std::string current;
    std::optional<std::string> previous;
    if (keep_current) {
        current = *keep_current;
        previous = keep_previous;
    } else {
        auto st = read_keep_state(cache_folder);
        current = st ? st->current : "";
        previous = keep_previous ? keep_previous : st ? st->previous : std::nullopt;
    }
    auto is_kept = [&](std::string_view name) {
        return (current.size() == 64 && name == current) ||
               (previous && previous->size() == 64 && name == *previous);
    };

    // The names are collected first because the loop below renames and removes entries, which must
    // not happen under a running directory read.
    std::vector<std::string> names;
    {
        files::FolderList list(cache_folder);
        if (!list.valid()) return;
        while (dirent* de = list.next()) names.emplace_back(de->d_name);
    }

    for (const auto& raw : names) {
        // The converted name serves the comparisons only; the path is built from the raw bytes, so
        // an entry with invalid UTF-8 is still found.
        std::string name = lossy_utf8(raw);
        fs::path entry = cache_folder / raw;
        if (name.find(".tmp-") != std::string::npos || name.find(".gone-") != std::string::npos ||
            name.ends_with(".part")) {
            // unlink removes files and links themselves and fails on a folder, which then goes as
            // a tree.
            if (::unlink(entry.c_str()) != 0) remove_dir_all(entry);
            continue;
        }
        if (name.size() < 5 || !(name.size() == 64 && text::is_hex(name))) continue;
        if (is_kept(name)) continue;
        if (has_recent_part(entry)) continue;
        // Held to the end of this round, so no preparation can take the folder while it is being
        // removed. The lock file itself stays, as its name is longer than 64 characters.
        files::HeldFile lock = try_lock_file(cache_folder / fmt::format("{}.lock", name));
        if (!lock.valid()) continue;
        // Renaming first means a half-deleted tree does not remain under the runtime's name; if
        // the removal is interrupted, the next clean-up finds it by ".gone-".
        fs::path gone = cache_folder / fmt::format("{}.gone-{}", name, ::getpid());
        if (files::rename_entry(entry, gone))
            remove_dir_all(gone);
        else
            remove_dir_all(entry);
    }
}

void start_uihost_cache_cleanup(AppState& state) {
    auto dir = uihost_cache_dir(state);
    if (!dir) return;
    auto keep = read_keep_state(*dir);
    std::optional<std::string> current, previous;
    if (keep) {
        if (!keep->current.empty()) current = keep->current;
        previous = keep->previous;
    }
    runtime::spawn_blocking_raw(
        [folder = *dir, current, previous] { gc_uihost_cache(folder, current, previous); });
}

}  // namespace corvesta::menu_engine
