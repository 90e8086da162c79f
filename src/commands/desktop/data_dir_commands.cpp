// Data-directory commands: get_data_dir, open_data_dir, set_data_dir_override, data_dir_status;
// task runtime and main thread.
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "core/app_config.hpp"
#include "core/command_table.hpp"
#include "core/config_dir.hpp"
#include "core/data_dir.hpp"
#include "core/data_dir_guard.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/xdg.hpp"

namespace corvesta::desktop {

namespace {

Result<json> get_data_dir(const Args&, CommandContext&) {
    return path_text(CV_TRY(resolve_data_dir()));
}

Result<json> open_data_dir(const Args&, CommandContext& ctx) {
    fs::path dir = CV_TRY(resolve_data_dir());
    if (auto made = files::make_dirs(dir); !made)
        return fail(fmt::format("Не удалось создать папку: {}", os_error_text(made.error())));
    CV_TRY_VOID(ctx.desktop.open_path(dir.string()));
    return nullptr;
}

Result<json> set_data_dir_override(const Args& a, CommandContext& ctx) {
    auto path = CV_TRY(a.opt_text("path"));
    if (ctx.state.get<RunningGame>().pid.load() != 0)
        return fail("Сначала закройте Minecraft — пока клиент запущен, файлы переносить нельзя");
    auto& dd = ctx.state.get<DataDirState>();
    // Moves are serialised: a second one waits for the first to finish.
    std::lock_guard move_guard(dd.move_lock);
    // Held to the end, the override file included: a launch, preparation or deletion asked for
    // meanwhile is refused at once with the move's own text.
    DataDirMove moving = CV_TRY(begin_data_dir_move(ctx.state));
    fs::path file = CV_TRY(data_dir_override_file());
    std::error_code ec;
    if (auto made = files::make_dirs(file.parent_path()); !made)
        return fail(fmt::format("mkdir parent: {}", os_error_text(made.error())));
    // A move an earlier run left unfinished is settled before the folder in use is read.
    finish_interrupted_move();
    fs::path old_dir = CV_TRY(resolve_data_dir());
    std::string trimmed = path ? std::string(text::trim(*path)) : std::string();
    bool to_default = trimmed.empty();
    fs::path new_dir;
    if (to_default) {
        new_dir = CV_TRY(default_data_dir());
    } else {
        new_dir = trimmed;
        // A relative path would name a folder below wherever the launcher happened to start.
        if (!new_dir.is_absolute())
            return fail(fmt::format("Укажите полный путь к папке, от корня «/»: {}", trimmed));
        if (!fs::is_directory(new_dir, ec)) return fail(fmt::format("Папка не существует: {}", trimmed));
    }
    if (paths::same_place(old_dir, new_dir)) return path_text(new_dir);
    // The override file is what makes the new folder the one in use; it reaches the disk before
    // any source is removed.
    auto commit = [&]() -> Status {
        if (to_default) {
            if (fs::remove(file, ec); ec && ec != std::errc::no_such_file_or_directory)
                return fail(fmt::format("Не удалось удалить файл переопределения {}: {}", path_text(file),
                                        os_error_text(ec)));
            files::fsync_dir(file.parent_path());
            return {};
        }
        if (auto w = files::write_atomic(file, trimmed, {.fsync = true}); !w)
            return fail(fmt::format("write: {}", w.error()));
        return {};
    };
    auto moved = runtime::spawn_blocking([&] { return move_data_to(old_dir, new_dir, commit); });
    Status st = CV_TRY(runtime::await_blocking(std::move(moved), "перенос не выполнился: {}"));
    if (!st) return fail(st.error());
    if (to_default) return path_text(CV_TRY(resolve_data_dir()));
    return trimmed;
}

// Why files cannot be made in a folder: the system's reason, and its kind as the interface
// reads it ("readOnly", "noSpace", "denied" or "other"), so that the advice fits the cause.
struct WriteRefusal {
    std::string error;
    std::string_view cause;
};

std::string_view refusal_cause(int err) {
    switch (err) {
        case EROFS:
            return "readOnly";
        case ENOSPC:
        case EDQUOT:
            return "noSpace";
        case EACCES:
        case EPERM:
            return "denied";
        default:
            return "other";
    }
}

WriteRefusal refusal_of(int err) {
    return {os_error_text(err), refusal_cause(err)};
}

// Whether files can be made in `dir`: one byte written to a new file there (or, for a folder not
// made yet, in the nearest folder that exists, where it would be made), which is removed again.
// A read-only folder and a full disk both fail here with the system's reason. Nothing is created
// that stays: a folder the launcher makes later keeps the mode its owner gives it.
std::optional<WriteRefusal> write_refusal(const fs::path& dir) {
    fs::path at = dir;
    for (;;) {
        std::error_code ec;
        auto st = fs::status(at, ec);
        if (fs::is_directory(st)) break;
        if (fs::exists(st)) return refusal_of(ENOTDIR);  // a file where a folder must be made
        if (!at.has_relative_path()) return refusal_of(ENOENT);
        at = at.parent_path();
    }
    auto probe = files::write_temp_beside_errno(at / "write-check", "x", {.fsync = false, .mode = 0600});
    if (!probe) return refusal_of(probe.error());
    ::unlink(probe->c_str());
    return std::nullopt;
}

// `data_dir_status`: null while the launcher can keep its files, else the first folder that
// cannot be written, in the order the player's work depends on them: the data folder (the log,
// game folders, downloads), "config" of the default data folder (the saved sign-in, favourites),
// the installation's identity folder (needed by every sign-in), the window's own folder (its
// local storage and the data-folder choice). {"folder": path, "error": the system's reason,
// "cause": its kind}.
Result<json> data_dir_status(const Args&, CommandContext&) {
    std::vector<fs::path> folders;
    std::optional<fs::path> config;
    if (auto d = resolve_data_dir()) folders.push_back(*d);
    if (auto d = default_data_dir()) folders.push_back(*(config = *d / "config"));
    if (auto d = xdg::app_config_dir(kAppIdentifier)) folders.push_back(*d);
    if (auto d = xdg::app_data_dir(kAppIdentifier)) folders.push_back(*d);
    for (const fs::path& dir : folders) {
        // The config folder is judged as for every file kept there before a probe goes into it.
        if (dir == config)
            if (auto checked = checked_config_dir(false); !checked)
                return json{{"folder", path_text(dir)}, {"error", checked.error()}, {"cause", "denied"}};
        if (auto why = write_refusal(dir))
            return json{{"folder", path_text(dir)}, {"error", why->error}, {"cause", why->cause}};
    }
    return nullptr;
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(data_dir_commands) {
    using namespace corvesta::desktop;
    t.add("get_data_dir", CommandMode::Sync, desktop::get_data_dir);
    t.add("open_data_dir", CommandMode::Sync, desktop::open_data_dir);
    t.add("set_data_dir_override", CommandMode::Task, desktop::set_data_dir_override);
    t.add("data_dir_status", CommandMode::Task, desktop::data_dir_status);
}
