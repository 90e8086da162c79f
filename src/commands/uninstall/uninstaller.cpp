// Uninstall-mode commands: scan, run with its events, cancel, blockers; the run's
// worker lives on the blocking pool, the feedback on the worker pool.
#include "commands/uninstall/uninstaller.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fcntl.h>
#include <fmt/format.h>

#include "commands/uninstall/state_records.hpp"
#include "core/app_config.hpp"
#include "core/args.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::uninstall {

namespace {

using Clock = std::chrono::steady_clock;

// Single precision, written in its shortest form (2.088, not 2.0880000591278076).
json percent_value(float p) {
    return std::stod(fmt::format("{}", p));
}

void emit_progress(CommandContext& ctx, std::string_view current, uint64_t done, uint64_t total,
                   float percent) {
    ctx.events.emit("uninstaller://progress", {{"percent", percent_value(percent)},
                                               {"current", current},
                                               {"filesDone", done},
                                               {"filesTotal", total}});
}

void emit_log(CommandContext& ctx, std::string_view level, std::string_view msg) {
    write_uninstall_log(level, msg);
    ctx.events.emit("uninstaller://log", {{"level", level}, {"msg", msg}});
}

struct Outcome {
    bool ok = true;
    std::optional<std::string> code, message, locked;
    uint64_t freed = 0;
    uint64_t elapsed = 0;
};

void emit_done(CommandContext& ctx, const Outcome& o) {
    auto opt = [](const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); };
    ctx.events.emit("uninstaller://done", {{"ok", o.ok},
                                           {"errorCode", opt(o.code)},
                                           {"errorMessage", opt(o.message)},
                                           {"freedBytes", o.freed},
                                           {"elapsedSec", o.elapsed},
                                           {"lockedPath", opt(o.locked)}});
}

struct Entry {
    std::string label;
    fs::path path;
    std::vector<fs::path> folders;
};

struct FileEntry {
    fs::path path;
    uint64_t size = 0;
    size_t entry = 0;
};

// Files (children first) and sub-folders of a tree; links inside are entries, never followed.
void delete_tree_counted(const fs::path& dir, std::vector<FileEntry>& files, std::vector<fs::path>& folders,
                         size_t entry) {
    std::vector<std::pair<std::string, int>> names;
    {
        files::FolderList list(dir);
        if (!list.valid()) return;
        while (const dirent* e = list.next()) names.emplace_back(std::string(e->d_name), e->d_type);
    }
    for (auto& [name, type] : names) {
        const fs::path p = dir / name;
        struct stat st {};
        const bool have = ::lstat(p.c_str(), &st) == 0;
        if (type == DT_UNKNOWN) {
            if (!have) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR) {
            delete_tree_counted(p, files, folders, entry);
            folders.push_back(p);
        } else {
            files.push_back({p, have ? static_cast<uint64_t>(st.st_size) : 0, entry});
        }
    }
}

bool contains(const std::vector<std::string>& keys, std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

bool lexists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

uint64_t seconds_since(Clock::time_point start) {
    auto d = Clock::now() - start;
    return d.count() < 0 ? 0
                         : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The chosen groups that exist, the launcher's own files last; kept groups are logged.
std::vector<Entry> chosen_entries(CommandContext& ctx, const std::vector<std::string>& keys,
                                  const UninstallTargets& t, const std::optional<std::string>& install_root) {
    std::vector<Entry> entries;
    auto group = [&](std::string_view key, const std::vector<fs::path>& paths, std::string_view label,
                     std::optional<std::string_view> keep_note) {
        auto existing = existing_paths(paths);
        if (contains(keys, key)) {
            for (auto& p : existing) entries.push_back({std::string(label), p, {}});
        } else if (keep_note && !existing.empty()) {
            emit_log(ctx, "warn", *keep_note);
        }
    };
    group("cache", t.cache_paths, "кэш сборок (CAS + JRE)",
          "[KEEP] кэш сборок оставлен по решению пользователя");
    group("instances", t.instance_paths, "сборки и сохранения", "[KEEP] локальные сохранения оставлены");
    group("logs", t.log_paths, "логи", std::nullopt);
    if (install_root) entries.push_back({"файлы лаунчера", fs::path(*install_root), {}});
    return entries;
}

std::optional<fs::path> own_executable() {
    std::error_code ec;
    auto exe = fs::canonical("/proc/self/exe", ec);
    if (!ec && exe.has_filename()) return exe;
    return std::nullopt;
}

// Deletes the files one by one (the running executable stays), with progress. Answers false
// when a cancel or a locked file ended the run; its done event is sent then.
bool delete_files(CommandContext& ctx, const std::vector<Entry>& entries, const std::vector<FileEntry>& files,
                  Clock::time_point start, Outcome& out, uint64_t& handled) {
    auto& state = ctx.state.get<UninstallState>();
    const std::optional<fs::path> self = own_executable();
    const uint64_t total = files.size();
    auto last_progress = Clock::now();
    for (size_t i = 0; i < files.size(); ++i) {
        const FileEntry& f = files[i];
        if (state.cancel_requested.load()) {
            emit_log(ctx, "warn", "удаление прервано пользователем");
            out.ok = false;
            out.code = "CANCELLED";
            out.message = "Удаление прервано";
            out.elapsed = seconds_since(start);
            emit_done(ctx, out);
            return false;
        }
        if (self && f.path.filename() == self->filename()) {
            std::error_code ec;
            auto c = fs::canonical(f.path, ec);
            if (!ec && c == *self) continue;
        }
        handled = i + 1;
        if (int err = remove_path(f.path); err == 0) {
            out.freed += f.size;
        } else if (is_file_locked_error(err)) {
            write_uninstall_log("ERR",
                                fmt::format("файл занят: {} ({})", path_text(f.path), os_error_text(err)));
            out.ok = false;
            out.code = "FILE_LOCKED";
            out.message = fmt::format("Файл занят другим процессом: {}", os_error_text(err));
            out.locked = path_text(f.path);
            out.elapsed = seconds_since(start);
            emit_done(ctx, out);
            return false;
        } else {
            write_uninstall_log("WARN",
                                fmt::format("не удалён {}: {}", path_text(f.path), os_error_text(err)));
        }
        const auto now = Clock::now();
        const bool due = now >= last_progress && now - last_progress > std::chrono::milliseconds(119);
        if (i == 0 || i + 1 == files.size() || due) {
            const float pct = 2.0f + 88.0f * static_cast<float>(i + 1) / static_cast<float>(total);
            emit_progress(ctx, entries[f.entry].label, i + 1, total, pct);
            last_progress = now;
        }
    }
    return true;
}

// The emptied folders go; what cannot go now is deleted once the window closes.
void remove_entry_folders(CommandContext& ctx, const std::vector<Entry>& entries) {
    for (auto& e : entries) {
        // Children come before their parents in the list, so deepest go first.
        for (const auto& d : e.folders) (void)::rmdir(d.c_str());
    }
    for (auto& e : entries) {
        (void)paths::remove_tree(e.path);
        if (!lexists(e.path)) {
            emit_log(ctx, "ok", fmt::format("удалена {} · {}", e.label, path_text(e.path)));
        } else {
            defer_delete_until_exit(ctx.state, e.path);
            emit_log(ctx, "warn", fmt::format("{} будет удалена после закрытия окна", e.label));
        }
    }
}

void remove_sign_in(CommandContext& ctx, const std::vector<std::string>& keys, const UninstallTargets& t,
                    Outcome& out) {
    if (contains(keys, "auth")) {
        for (const auto& p : existing_paths(t.auth_files))
            if (remove_path(p) == 0) emit_log(ctx, "ok", fmt::format("удалён {}", path_text(p)));
        if (t.app_data_dir && !existing_paths({*t.app_data_dir}).empty()) {
            out.freed += dir_size(*t.app_data_dir);
            defer_delete_until_exit(ctx.state, *t.app_data_dir);
            emit_log(ctx, "ok", "токены входа удалены · веб-профиль очистится при выходе");
        }
    } else {
        emit_log(ctx, "warn",
                 "[KEEP] авторизация Corvesta ID сохранена — при возвращении вход не понадобится");
    }
}

// The override file, the installer's log and the emptied folders around, deepest first.
void tidy_traces(const UninstallTargets& t) {
    if (t.app_data_dir) (void)::unlink((*t.app_data_dir / "data_dir_override.txt").c_str());
    (void)::unlink((temp_dir() / "corvesta-install.log").c_str());

    std::vector<fs::path> tidy = t.tidy_folders;
    auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
    std::stable_sort(tidy.begin(), tidy.end(),
                     [&](const auto& a, const auto& b) { return depth(a) > depth(b); });
    for (const auto& d : tidy) (void)::rmdir(d.c_str());
}

void uninstall_worker(CommandContext& ctx, const std::vector<std::string>& keys, const UninstallTargets& t,
                      const std::optional<std::string>& install_root, Clock::time_point start) {
    emit_progress(ctx, "останавливаем процессы", 0, 0, 1.0f);
    std::vector<Entry> entries = chosen_entries(ctx, keys, t, install_root);
    std::vector<FileEntry> files;
    for (size_t i = 0; i < entries.size(); ++i)
        delete_tree_counted(entries[i].path, files, entries[i].folders, i);

    Outcome out;
    uint64_t handled = 0;
    if (!delete_files(ctx, entries, files, start, out, handled)) return;
    const uint64_t total = files.size();
    remove_entry_folders(ctx, entries);
    emit_progress(ctx, "чистим следы установки", handled, total, 92.0f);
    remove_sign_in(ctx, keys, t, out);
    tidy_traces(t);
    emit_progress(ctx, "готово", handled, total, 100.0f);
    out.elapsed = seconds_since(start);
    emit_done(ctx, out);
}

void post_uninstall_feedback(CommandContext& ctx, std::optional<std::string> reason,
                             std::optional<std::string> comment) {
    json body = {{"comment", comment ? json(*comment) : json(nullptr)},
                 {"platform", "linux-x86_64"},
                 {"reason", reason ? json(*reason) : json(nullptr)},
                 {"version", kAppVersion}};
    http::Request req;
    req.method = "POST";
    req.url = backend_url_as_is("/api/v1/launcher/uninstall-feedback");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto resp = make_client(ctx.state, ClientKind::UninstallFeedback).send(req);
    std::string err;
    if (!resp)
        err = resp.error().text;
    else if (resp->status >= 200 && resp->status <= 299)
        return emit_log(ctx, "ok", "отзыв отправлен команде Corvesta — спасибо");
    else
        err = "HTTP " + http::status_text(resp->status);
    write_uninstall_log("WARN", fmt::format("отзыв не отправлен: {}", err));
}

struct Options {
    std::vector<std::string> keys;
    std::optional<std::string> reason, comment;
};

Result<Options> read_options(const json& v) {
    Options o;
    jsonx::Record r("struct UninstallOptions");
    r.req("keys", o.keys).opt("reason", o.reason).opt("comment", o.comment);
    CV_TRY_VOID(r.read(v));
    return o;
}

}  // namespace

namespace cmd {

Result<ojson> uninstall_scan(const Args&, CommandContext& ctx) {
    const auto& so = ctx.state.get<StartupOptions>();
    std::optional<std::string> root = so.install_root;
    const bool relocated = so.relocated;
    UninstallTargets t = collect_uninstall_targets(ctx.state);
    auto work = runtime::spawn_blocking([root, t = std::move(t), relocated]() -> ojson {
        ojson installed_at = nullptr;
        std::vector<fs::path> root_list;
        if (root) {
            root_list.emplace_back(*root);
            struct statx sx {};
            if (::statx(AT_FDCWD, root->c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) &&
                sx.stx_btime.tv_sec >= 0)
                installed_at =
                    static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000 + sx.stx_btime.tv_nsec / 1000000;
        }
        auto auth = existing_paths(t.auth_files);
        if (t.app_data_dir && !existing_paths({*t.app_data_dir}).empty()) auth.push_back(*t.app_data_dir);
        ojson items = ojson::array({
            scan_item_from_paths("launcher", root_list),
            scan_item_from_paths("cache", existing_paths(t.cache_paths)),
            scan_item_from_paths("instances", existing_paths(t.instance_paths)),
            scan_item_from_paths("auth", auth),
            ojson{{"key", "urlhandler"},
                  {"sizeBytes", 0},
                  {"paths", ojson::array({"HKCU\\Software\\Classes\\corvesta"})},
                  {"exists", false}},
            scan_item_from_paths("logs", existing_paths(t.log_paths)),
        });
        return {{"version", kAppVersion},
                {"installRoot", root ? ojson(lossy_utf8(*root)) : ojson(nullptr)},
                {"installedAtMs", installed_at},
                {"buildsCount", builds_count(t.instance_paths)},
                {"urlHandlerRegistered", false},
                {"relocated", relocated},
                {"items", items},
                {"logPath", lossy_utf8(uninstall_log_path().native())}};
    });
    return runtime::await_blocking(std::move(work), "scan join: {}");
}

Result<json> uninstall_run(const Args& args, CommandContext& ctx) {
    Options o = CV_TRY(args.record("options", read_options));
    const auto& so = ctx.state.get<StartupOptions>();
    // Removing the user's files is only for a process the user started as the uninstaller.
    if (!so.uninstall_mode) return fail("удаление доступно только в режиме удаления лаунчера (--uninstall)");
    auto& state = ctx.state.get<UninstallState>();
    state.cancel_requested.store(false);
    const auto start = Clock::now();
    UninstallTargets t = collect_uninstall_targets(ctx.state);
    const bool comment_given = o.comment && !text::trim(*o.comment).empty();
    if (o.reason || comment_given)
        runtime::spawn(
            [&ctx, reason = o.reason, comment = o.comment] { post_uninstall_feedback(ctx, reason, comment); },
            "uninstall-feedback");
    std::optional<std::string> root = so.install_root;
    auto work = runtime::spawn_blocking([&ctx, keys = std::move(o.keys), t = std::move(t), root, start] {
        uninstall_worker(ctx, keys, t, root, start);
    });
    CV_TRY_VOID(runtime::await_blocking(std::move(work), "uninstall join: {}"));
    return nullptr;
}

Result<json> uninstall_cancel(const Args&, CommandContext& ctx) {
    ctx.state.get<UninstallState>().cancel_requested.store(true);
    return nullptr;
}

// Nothing holds the launcher's files open on this platform, so there is never a blocker.
Result<json> uninstall_find_blockers(const Args&, CommandContext&) {
    return json::array();
}

Result<json> uninstall_kill_blockers(const Args&, CommandContext&) {
    return 0;
}

}  // namespace cmd

}  // namespace corvesta::uninstall

CV_COMMAND_FAMILY(uninstaller) {
    using namespace corvesta::uninstall::cmd;
    t.add("uninstall_scan", CommandMode::Task, uninstall_scan);
    t.add("uninstall_run", CommandMode::Task, uninstall_run);
    t.add("uninstall_cancel", CommandMode::Sync, uninstall_cancel);
    t.add("uninstall_find_blockers", CommandMode::Sync, uninstall_find_blockers);
    t.add("uninstall_kill_blockers", CommandMode::Sync, uninstall_kill_blockers);
}
