#include "commands/update/housekeeping.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "commands/update/install.hpp"
#include "commands/update/layout.hpp"
#include "commands/update/record.hpp"
#include "core/launcher_log.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::update {

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// A folder with everything below it, a link as the link only; anything else stays.
void remove_version_entry(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) (void)paths::remove_tree(p);
}

}  // namespace

void tidy_layout_root(const fs::path& root_dir, const std::optional<fs::path>& running_dir,
                      std::string_view installed) {
    const fs::path* root = &root_dir;
    auto lock = acquire_update_lock(*root);
    if (!lock) return;
    std::optional<fs::path> running;
    if (running_dir) running = canonical_or_none(*running_dir);
    std::optional<fs::path> target = canonical_or_none(*root / "current");
    std::optional<std::string> pending = find_staged_layout_version(*root, installed);
    std::error_code ec;
    fs::directory_iterator it(*root, ec), end;
    if (ec) return;
    std::vector<fs::path> doomed;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        fs::path p = *root / it->path().filename();
        if (auto c = canonical_or_none(p); c && ((running && *c == *running) || (target && *c == *target)))
            continue;
        auto version = layout_dir_version(p);
        if (!version) continue;
        if (pending && *version == *pending && version_is_newer(*version, installed) &&
            verify_staged_dir(p, std::nullopt))
            continue;
        doomed.push_back(std::move(p));
    }
    for (const auto& p : doomed) remove_version_entry(p);
}

void tidy_image_folder(const fs::path& image_path, const fs::path& running, std::string_view installed) {
    const fs::path* image = &image_path;
    fs::path kept = *image;
    kept += ".cv-old";
    ::unlink(kept.c_str());
    fs::path name = image->filename();
    if (name.empty() || name == "." || name == ".." || !image->has_parent_path()) return;
    std::string prefix = lossy_utf8(name.string()) + ".cv-new-";
    std::optional<std::string> pending = find_staged_appimage_version(*image, installed);
    std::error_code ec;
    fs::directory_iterator it(image->parent_path(), ec), end;
    if (ec) return;
    std::vector<fs::path> doomed;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string entry = lossy_utf8(it->path().filename().string());
        if (!entry.starts_with(prefix)) continue;
        if (pending && entry.substr(prefix.size()) == *pending) continue;
        // A new version runs from its staged file until it has taken the image's place.
        if (it->path() == running) continue;
        doomed.push_back(it->path());
    }
    for (const auto& p : doomed) ::unlink(p.c_str());
}

void update_housekeeping(std::string_view installed) {
    try {
        if (detect_install_kind() == InstallKind::AppImage) {
            auto running = running_image_file();
            auto image = appimage_path();
            if (running && image) tidy_image_folder(*image, *running, installed);
            return;
        }
        auto root = resolve_install_root();
        if (!root) return;
        std::optional<fs::path> running;
        if (auto exe = current_exe(); exe && exe->has_parent_path()) running = exe->parent_path();
        tidy_layout_root(*root, running, installed);
    } catch (...) {
        // Tidying never stops the start.
    }
}

void adopt_current_after_hand_over() {
    try {
        if (detect_install_kind() != InstallKind::Layout) return;
        auto root = resolve_install_root();
        auto exe = current_exe();
        if (!root || !exe) return;
        fs::path running = exe->parent_path();
        auto running_version = layout_dir_version(running);
        if (!running_version) return;
        auto lock = acquire_update_lock(*root);
        if (!lock) return;
        fs::path link = *root / "current";
        if (auto target = canonical_or_none(link)) {
            if (target == canonical_or_none(running)) return;
            auto named = layout_dir_version(*target);
            if (named && !version_is_newer(*running_version, *named)) return;
        }
        if (auto switched = switch_current_link(link, running); !switched)
            log_both(fmt::format("[update] новая версия не стала текущей: {}", switched.error()));
    } catch (...) {
        // Never stops the start.
    }
}

// An image carries no version one could read without starting it, so "newer than the image" rests
// on the staged file itself: only a launcher older than its version stages and starts it, and a
// newer version's start tidies it away, so a staged file still there is newer than the image.
void adopt_image_after_hand_over() {
    try {
        if (detect_install_kind() != InstallKind::AppImage) return;
        auto running = running_image_file();
        if (!running) return;
        auto image = image_of_staged(*running);
        if (!image) return;
        auto lock = acquire_update_lock(image->parent_path());
        if (!lock) return;
        // Gone: the installer has already put it in the image's place.
        struct stat st {};
        if (::lstat(running->c_str(), &st) != 0) return;
        if (auto placed = place_staged_image(*running, *image); !placed)
            log_both(fmt::format("[update] новая версия не заняла место образа: {}", placed.error()));
    } catch (...) {
        // Never stops the start.
    }
}

}  // namespace corvesta::update
