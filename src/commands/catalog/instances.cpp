/*
 * Maps a server's slug to its game folder, and lets the interface measure or delete that folder. A
 * slug is trimmed and checked before it is joined below "instances"; on the commands' route the
 * effective data folder is looked up and its "instances" folder checked as well. Both commands
 * settle the path first and then run the file work as a blocking task, waiting for its result.
 * Deletion also refuses while a game is recorded as running or an installation is active, and
 * holds the busy lock until the removal has ended.
 */
#include "commands/catalog/instances.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/data_dir.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launch_state.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::catalog {

namespace {

constexpr std::string_view kBusyText = "Сейчас идёт установка или запуск сборки — дождитесь окончания";
constexpr std::string_view kGameRunsText = "Сначала закройте игру — её файлы сейчас заняты";

// Folds the first argument alone, so the second must already be in capitals: "con" matches "CON",
// but "CON" would not match "con".
bool ascii_upper_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

bool is_reserved_device_name(std::string_view slug) {
    // Only the part before the first dot matters: "nul.txt" is refused as "nul", while "nul2" and
    // "console" pass. Without a dot, find gives npos and the whole slug is the stem.
    std::string_view stem = slug.substr(0, slug.find('.'));
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
        if (ascii_upper_equal(stem, name)) return true;
    // Exactly one digit after the three letters: "com1" is reserved, "com10" has a stem of five
    // bytes and passes.
    if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9')
        return ascii_upper_equal(stem.substr(0, 3), "COM") || ascii_upper_equal(stem.substr(0, 3), "LPT");
    return false;
}

// Walks an open folder.
void measure_fd(files::HeldFile dir, DirTotals& t) {
    // The list takes over the open folder, so during the recursion one folder stays open per level
    // of depth.
    files::FolderList list(std::move(dir));
    while (dirent* e = list.next()) {
        struct stat st {};
        // Looked up relative to the open folder, so renaming a parent during the walk does not
        // lead it elsewhere. An entry that vanished meanwhile is skipped.
        if (::fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW is needed although links were skipped above: the entry may be swapped for
            // a link between the two calls, and the open then fails and the entry is passed over.
            auto sub = files::HeldFile::open_at(list.fd(), e->d_name,
                                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub) measure_fd(std::move(*sub), t);
            continue;
        }
        // This is the length of the file, not the disk blocks it occupies, and a file with two
        // hard links inside the tree counts twice.
        t.bytes += static_cast<uint64_t>(st.st_size);
        t.files += 1;
    }
}

bool is_directory_followed(const fs::path& p) {
    struct stat st {};
    // Follows links, so an instance folder that is itself a link to a folder counts as present. A
    // stat failure of whatever kind reads as "not there".
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// <data_dir>/instances/<trimmed>, for a slug that has passed check_instance_slug.
Result<fs::path> checked_instance_dir(const fs::path& data_dir, std::string_view trimmed) {
    fs::path root = data_dir / "instances";
    // An absolute name would replace the root in this join ("/etc" gives "/etc"), and "a/b" would
    // have instances/a as its parent. The comparison below refuses both.
    fs::path joined = root / std::string(trimmed);
    // The slug check keeps the name a single component; this guards the rule itself.
    if (joined.parent_path() != root || joined.filename() != fs::path(std::string(trimmed)))
        return fail(fmt::format("Путь сборки вне папки данных: {}", path_text(joined)));
    return joined;
}

}  // namespace

Status check_instance_slug(std::string_view slug) {
    if (slug.empty()) return fail("Сборка не указана");
    // The explicit length 4 keeps the NUL in the searched set; a view made from the bare literal
    // would end before it. The empty slug has to be refused earlier, because back() needs at least
    // one byte.
    bool refused = slug == "." || slug == ".." ||
                   slug.find_first_of(std::string_view("/:\\\0", 4)) != slug.npos || slug.back() == '.' ||
                   is_reserved_device_name(slug);
    if (refused) return fail(fmt::format("Недопустимое имя сборки: {}", slug));
    return {};
}

Result<BuildSlug> BuildSlug::check(std::string_view received) {
    // The trimmed form is checked but the received one is stored: for " abc " text() keeps the
    // blanks and folder_name() gives "abc".
    CV_TRY_VOID(check_instance_slug(text::trim_white_space(received)));
    return BuildSlug(std::string(received));
}

std::string_view BuildSlug::folder_name() const {
    // The result points into text_, so it must not outlive this BuildSlug.
    return text::trim_white_space(text_);
}

Result<fs::path> instance_dir_in(const fs::path& data_dir, std::string_view slug) {
    // Works on the path text alone and looks at nothing on disk, unlike instance_dir_for_slug,
    // which also checks the "instances" folder.
    std::string_view trimmed = text::trim_white_space(slug);
    CV_TRY_VOID(check_instance_slug(trimmed));
    return checked_instance_dir(data_dir, trimmed);
}

Result<fs::path> instance_dir_for_slug(AppState& st, const BuildSlug& slug) {
    // Game folders are only reached through a real "instances" folder or the player's own link,
    // never a link someone else may have planted there.
    fs::path data = CV_TRY(current_data_dir(st));
    // Called for its refusal; the folder it finds is dropped and the path is built from `data`
    // again.
    CV_TRY(paths::real_dir_beneath(data, "instances", false, paths::Links::Own));
    return checked_instance_dir(data, slug.folder_name());
}

Result<fs::path> instance_dir_for_slug(AppState& st, std::string_view slug) {
    return instance_dir_for_slug(st, CV_TRY(BuildSlug::check(slug)));
}

DirTotals dir_size_and_count(const fs::path& dir) {
    DirTotals t;
    // The folder itself is listed through a link; links below it are not.
    if (auto fd = files::HeldFile::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        measure_fd(std::move(*fd), t);
    return t;
}

namespace {

Result<ojson> instance_info(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    fs::path dir = CV_TRY(instance_dir_for_slug(ctx.state, slug));
    // Existence travels with the totals because zeros alone could mean an empty folder as well as
    // a missing one.
    auto measured = runtime::spawn_blocking([dir] {
        bool exists = is_directory_followed(dir);
        return std::pair{exists, exists ? dir_size_and_count(dir) : DirTotals{}};
    });
    auto [exists, totals] =
        CV_TRY(runtime::await_blocking(std::move(measured), "не удалось посчитать размер сборки: {}"));
    return ojson{{"slug", std::string(text::trim_white_space(slug))},
                 {"path", path_text(dir)},
                 {"exists", exists},
                 {"sizeBytes", totals.bytes},
                 {"fileCount", totals.files}};
}

Result<json> delete_instance(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    // Asked before the lock is tried, so that a running game gets its own text and not the general
    // busy one. A pid of 0 stands for no game.
    if (ctx.state.get<RunningGame>().pid.load() != 0) return fail(std::string(kGameRunsText));
    // Held for the whole removal, so no launch or preparation can start on the folder meanwhile.
    // A data-folder move holds it too, and is named as such.
    auto busy = CV_TRY(lock_busy_unless_moving(ctx.state, std::chrono::milliseconds(0)));
    // With a wait of zero a taken lock refuses at once and does not hold the command up. An active
    // install run refuses even when the lock was free.
    if (!busy.owns_lock() || install_run_active(ctx.state)) return fail(std::string(kBusyText));
    fs::path dir = CV_TRY(instance_dir_for_slug(ctx.state, slug));
    auto removed = runtime::spawn_blocking([dir]() -> Result<uint64_t> {
        // A missing folder is a success that freed 0 bytes, so repeating a deletion does no harm.
        if (!is_directory_followed(dir)) return uint64_t{0};
        // Measured before the removal, since the answer is the number of bytes the folder held.
        uint64_t total = dir_size_and_count(dir).bytes;
        if (auto st = paths::remove_tree(dir); !st)
            return fail(
                fmt::format("не удалось удалить {}: {}", path_text(dir), os_error_text(st.error().error)));
        return total;
    });
    // Waiting here keeps `busy` alive on this frame until the removal task has ended.
    return CV_TRY(runtime::await_blocking(std::move(removed), "удаление не завершилось: {}"));
}

}  // namespace

}  // namespace corvesta::catalog

CV_COMMAND_FAMILY(instances) {
    using namespace corvesta::catalog;
    t.add("instance_info", CommandMode::Task, instance_info);
    t.add("delete_instance", CommandMode::Task, delete_instance);
}
