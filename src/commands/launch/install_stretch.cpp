/*
 * Takes one launch from the update gate to a game folder that matches its manifest. begin_launch
 * waits for the busy lock and hands it to a LaunchRun, whose destructor gives everything back;
 * run_install_stretch then turns the runtime and the manifest into a CheckedBuild, downloads,
 * places, prunes and writes the applied record. The previous record is read before placing,
 * because placing, pruning and the new record all work from it. Cancellation travels through
 * LaunchCancelState, which is polled between the long steps.
 */
#include "commands/launch/install_stretch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/game/actions.hpp"
#include "commands/game/failure_report.hpp"
#include "commands/game/file_verify.hpp"
#include "commands/game/state_records.hpp"
#include "commands/install/applied_manifest.hpp"
#include "commands/install/blob_cache.hpp"
#include "commands/install/build_files.hpp"
#include "commands/install/download.hpp"
#include "commands/install/placement.hpp"
#include "commands/install/platform_key.hpp"
#include "commands/install/prune.hpp"
#include "commands/launch/shipped_files.hpp"
#include "commands/menu_engine/channel.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launch_state.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

// "Bundled", "SystemAuto" or "SystemPath { path: \"…\" }".
std::string jre_choice_debug(const JreChoice& c) {
    // SystemPath leaves the switch because it alone carries data to print. The JSON dump supplies
    // the quotes and escapes, so C:\jre comes out as SystemPath { path: "C:\\jre" }; the doubled
    // braces in the format are fmt's way to write single ones.
    switch (c.kind) {
        case JreChoiceKind::Bundled:
            return "Bundled";
        case JreChoiceKind::SystemAuto:
            return "SystemAuto";
        case JreChoiceKind::SystemPath:
            break;
    }
    std::string quoted = json(c.path).dump();
    return fmt::format("SystemPath {{ path: {} }}", quoted);
}

}  // namespace

// The "jre" stage is split into three spans reported by separate calls. Each span starts at the
// constant where the one before it ends, so the calls have to come in this order for the progress
// to run forward.
void progress_stage_jre_choice(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreFrom, stage::kJreNatives);
}
void progress_stage_jre_natives(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreNatives, stage::kJreAfterNatives);
}
void progress_stage_jre_after_natives(AppState& st) {
    install::progress_stage(st, "jre", stage::kJreAfterNatives, stage::kJreTo);
}
void progress_stage_launch(AppState& st) {
    install::progress_stage(st, "launch", stage::kLaunchFrom, stage::kLaunchTo);
}

// Takes over a busy lock that is already held. begin_launch raises launch_active just before this,
// and the destructor lowers it.
LaunchRun::LaunchRun(AppState& st, std::unique_lock<std::timed_mutex> busy, uint64_t generation)
    : state_(st), busy_(std::move(busy)), generation_(generation) {}

// The lock goes last: begin_launch raises launch_active only while holding it, so clearing the
// flag after the unlock could wipe out the flag of the next launch. The body unlocks explicitly to
// fix that order. The owns_lock test is needed because unlocking a lock that is not held throws,
// and a throw from a destructor ends the process. A launch cancelled early arrives here before
// progress_ was assigned, so end() has to cope with a default one.
LaunchRun::~LaunchRun() {
    progress_.end();
    state_.get<LaunchCancelState>().launch_active.exchange(false);
    if (busy_.owns_lock()) busy_.unlock();
}

LaunchStatus check_update_gate(AppState& st) {
    if (st.get<UpdateRequired>().required.load())
        return launch_fail(
            LaunchError::message("Сначала обновите лаунчер — запуск новых сборок закрыт до обновления"));
    return {};
}

// Separates two failures: an error from lock_busy_unless_moving is passed on with its own text,
// while a lock that comes back not owned means another install or launch kept it for the whole
// busy_wait. Success therefore always carries an owned lock.
LaunchExpected<std::unique_lock<std::timed_mutex>> wait_busy_lock(AppState& st) {
    auto busy = lock_busy_unless_moving(st, st.get<LaunchActivity>().busy_wait);
    if (!busy) return launch_fail(LaunchError::message(busy.error()));
    if (!busy->owns_lock())
        return launch_fail(LaunchError::message(
            "Уже идёт другая установка или запуск — прервите её или дождитесь завершения"));
    return std::move(*busy);
}

LaunchExpected<std::unique_ptr<LaunchRun>> begin_launch(CommandContext& ctx, const LaunchRequest& req) {
    CV_TRY_VOID(check_update_gate(ctx.state));
    // The variables that must not reach the game were removed from this process at start-up;
    // the spawn leaves them out of the game's environment again (changing the own environment
    // while other threads run is not safe).
    auto& cancel = ctx.state.get<LaunchCancelState>();
    // The number is taken before the wait but stored in current_generation only once the lock is
    // held. A launch that gives up waiting returns before the two exchanges below and so leaves
    // the values of the running launch alone.
    uint64_t generation = take_generation(cancel);
    auto busy = CV_TRY(wait_busy_lock(ctx.state));
    cancel.launch_active.exchange(true);
    cancel.current_generation.exchange(generation);
    std::unique_ptr<LaunchRun> run(new LaunchRun(ctx.state, std::move(busy), generation));
    // Catches a cancel that came during the wait. Returning destroys run, which lowers
    // launch_active and frees the lock; no progress or start message has gone out yet.
    if (is_launch_cancelled(cancel)) return launch_fail(LaunchError::cancelled());
    run->progress_ = install::progress_begin(ctx.state, ctx.events);
    if (req.version_label && !req.version_label->empty())
        launch_log(ctx.events, "info",
                   fmt::format("Старт: {} (версия {})", req.slug.text(), *req.version_label));
    else
        launch_log(ctx.events, "info", fmt::format("Старт: {}", req.slug.text()));
    install::progress_stage(ctx.state, "manifest", stage::kManifestFrom, stage::kManifestTo);
    return run;
}

// Copies the part of the runtime that the menu engine channel needs. The slug of the request
// stands in when the runtime has an empty one; b1_mode and uihost_bundle keep their defaults when
// the runtime lacks them.
menu_engine::UihostBuild uihost_build_of(const install::BuildRuntime& runtime, std::string_view slug) {
    menu_engine::UihostBuild b;
    b.slug = runtime.slug.empty() ? std::string(slug) : runtime.slug;
    if (runtime.b1) b.b1_mode = runtime.b1->mode;
    b.launcher_features = runtime.launcher_features;
    if (runtime.uihost_bundle) {
        menu_engine::UihostBundleInfo info;
        for (const auto& [os, e] : runtime.uihost_bundle->per_os)
            info.per_os[os] = menu_engine::UihostEntry{e.url, e.sig, e.manifest_b64, e.signed_thumbprint};
        b.uihost_bundle = std::move(info);
    }
    return b;
}

// The callbacks hold ctx.events by reference and ctx.state by pointer, not ctx itself, so both
// must outlive whoever keeps the returned value. Call it after begin_launch: the launch number is
// read once, here, from current_generation.
menu_engine::UihostDeps launch_uihost_deps(CommandContext& ctx) {
    auto deps = menu_engine::default_uihost_deps(ctx.state, ctx.events);
    deps.log = [&events = ctx.events](std::string_view level, std::string_view message) {
        b1_log(events, level, message);
    };
    deps.report = [st = &ctx.state](const menu_engine::UihostFailureReport& r) {
        game::spawn_failure_report(*st,
                                   game::FailureReport{r.stage, r.code, r.phase, r.message, std::nullopt,
                                                       r.server_slug, std::nullopt},
                                   r.token);
    };
    deps.cancelled = [st = &ctx.state] { return is_launch_cancelled_active(st->get<LaunchCancelState>()); };
    deps.release_key_hex = menu_engine::uihost_release_key(ctx.state);
    deps.launch = ctx.state.get<LaunchCancelState>().current_generation.load();
    return deps;
}

namespace {

// The file check the game asked for; it only logs, whatever happens.
void run_requested_file_check(CommandContext& ctx, const LaunchRequest& req,
                              const install::Manifest& manifest,
                              const LaunchExpected<install::GameFolder>& folder) {
    auto& actions = ctx.state.get<game::GameActionState>();
    {
        // The mutex covers only the question, not the check itself, so other users of the game
        // actions are not held up while files are being read. It is taken again below to clear the
        // request.
        std::lock_guard lk(actions.m);
        if (!game::file_verify_requested(actions, req.slug.text(), runtime::Clock::now())) return;
    }
    auto blobs = install::blob_cache_dir(ctx.state);
    // A missing folder or cache only skips the check, and the request stays in place. The caller
    // reports the folder error itself once the download is done.
    if (!folder || !blobs) {
        launch_log(ctx.events, "warn", "Проверка файлов: каталоги лаунчера не определились — пропускаем");
        return;
    }
    launch_log(ctx.events, "info", "Проверяем файлы сборки по просьбе игры…");
    // Runs before the download step, so files removed here can be fetched again in the same
    // launch. The task gets its own copies of the paths and the file list.
    auto summary = runtime::await_blocking(
        runtime::spawn_blocking([g = folder->path(), b = *blobs, files = manifest.files] {
            return game::verify_game_files(g, b, files);
        }));
    if (!summary) {
        launch_log(ctx.events, "warn", fmt::format("Проверка файлов сорвалась: {}", summary.error()));
        return;
    }
    // The request is cleared only after a pass with no failed file. With 120 hashed, 2 removed and
    // 1 failed it stays for the next launch; with 0 failed it is dropped.
    if (summary->failed > 0) {
        launch_log(
            ctx.events, "warn",
            fmt::format("Проверено файлов: {}; перекачаем: {}; заняты другой программой и не проверены: {} — "
                        "проверим на следующем запуске",
                        summary->hashed, summary->removed, summary->failed));
        return;
    }
    {
        std::lock_guard lk(actions.m);
        game::clear_file_verify_request(actions, req.slug.text());
    }
    launch_log(ctx.events, "info",
               fmt::format("Проверено файлов: {}; перекачаем: {}", summary->hashed, summary->removed));
}

// Gives paths one form for comparison only: "Mods\A.JAR" becomes "mods/a.jar". Replacing single
// bytes is sound because a backslash byte never occurs inside a multi-byte UTF-8 character.
std::string slash_lower(std::string_view k) {
    std::string s = lossy_utf8(k);
    for (char& c : s)
        if (c == '\\') c = '/';
    return text::to_lower_unicode(s);
}

// The new record: this run's values, plus the old records of what pruning had to leave.
install::AppliedFiles carried_record(const install::AppliedFiles& placed, const install::AppliedFiles& old,
                                     const std::vector<std::string>& kept) {
    install::AppliedFiles out = placed;
    for (const auto& k : kept) {
        std::string want = slash_lower(k);
        // A kept path ending in a slash stands for everything below it. "Mods/Old/" matches the
        // old key "mods/old/a.jar" but not "mods/old.jar"; without the slash the whole path has to
        // be equal.
        bool folder = want.ends_with('/');
        for (const auto& [key, value] : old) {
            std::string have = slash_lower(key);
            // emplace does not overwrite, so where this run has already recorded the same key its
            // new value wins over the old one.
            if (folder ? have.starts_with(want) : have == want) out.emplace(key, value);
        }
    }
    return out;
}

}  // namespace

LaunchExpected<install::SyncOutcome> place_build(CommandContext& ctx, const CancelScope& cancel,
                                                 const install::CheckedBuild& build,
                                                 const install::GameFolder& folder,
                                                 const install::AppliedManifest* previous) {
    // The counter is sampled first so that a failed sync can be told apart by its cause. If it
    // goes from 3 to 4, a damaged blob was removed and one new download can help; if it stays at
    // 3, the error is returned as it is, and so is a cancel.
    uint64_t damaged = install::damaged_blobs_removed(ctx.state);
    auto sync = install::sync_build_into_instance(ctx.state, folder, build, previous);
    if (sync || sync.error().is_cancelled() || install::damaged_blobs_removed(ctx.state) == damaged)
        return sync;
    // The first error is printed here because the result of the second attempt replaces it for the
    // caller.
    eprintln(fmt::format("[launch_v2] {}", sync.error().display()));
    launch_log(ctx.events, "warn", "Файл в кэше оказался изменён — скачиваем его заново");
    CV_TRY_VOID(install::download_build_files(ctx, cancel, build));
    // There is no loop: whatever the second attempt gives is final.
    return install::sync_build_into_instance(ctx.state, folder, build, previous);
}

// The LaunchRun is not used inside; asking for it makes the caller hold a begun launch, and with
// it the busy lock, for the whole stretch.
LaunchExpected<InstallOutcome> run_install_stretch(CommandContext& ctx, const LaunchRequest& req,
                                                   LaunchRun&) {
    auto& cancel_state = ctx.state.get<LaunchCancelState>();
    auto cancel = CancelScope::launch(cancel_state);
    auto cancelled = [&] { return is_launch_cancelled(cancel_state); };
    auto runtime =
        CV_TRY(install::get_build_runtime(ctx, cancel, req.slug.text(), req.version_label, req.bearer));
    CV_TRY_VOID(check_bundled_jars());
    if (cancelled()) return launch_fail(LaunchError::cancelled());
    launch_log(ctx.events, "info",
               fmt::format("Сборка #{} · версия {} (Java {})", runtime.build_id, runtime.version_label,
                           runtime.java_major));
    // The runtime is moved away here, so later code has to read it through supported or, after the
    // next check, through build.
    auto supported = CV_TRY(install::SupportedRuntime::check(std::move(runtime)));
    if (supported.platform_key() != install::platform_key())
        launch_log(
            ctx.events, "info",
            fmt::format(
                "Сборка на Java 8 пойдёт в x64-версии Java ({}) через режим совместимости: у её LWJGL 2 "
                "нет библиотек под ARM",
                supported.platform_key()));
    auto manifest = CV_TRY(install::get_manifest(ctx, cancel, supported.runtime().manifest_url, req.bearer));
    launch_log(ctx.events, "info", fmt::format("Манифест получен: {} файлов", manifest.files.size()));
    if (cancelled()) return launch_fail(LaunchError::cancelled());
    // A manifest that cannot be installed whole is refused before any file is fetched or touched.
    InstallOutcome out{CV_TRY(install::CheckedBuild::check(std::move(supported), std::move(manifest)))};
    // A reference into out, so out must not be moved from or reassigned while the steps below
    // still use build.
    const install::CheckedBuild& build = out.build;

    menu_engine::start_uihost_channel(ctx.state, uihost_build_of(build.runtime(), req.slug.text()),
                                      launch_uihost_deps(ctx));

    // Worked out once for the whole stretch; a folder that cannot be had fails the launch where
    // the stretch first needs it, after the download.
    auto folder = install::GameFolder::for_slug(ctx.state, req.slug);
    run_requested_file_check(ctx, req, build.manifest(), folder);

    install::progress_stage(ctx.state, "mods", stage::kModsFrom, stage::kModsTo);
    auto degraded = CV_TRY(install::download_build_files(ctx, cancel, build));
    launch_log(ctx.events, "info", "Скачивание завершено");
    if (cancelled()) return launch_fail(LaunchError::cancelled());

    install::progress_stage(ctx.state, "verify", stage::kVerifyFrom, stage::kVerifyMid);
    if (!folder) return std::unexpected(folder.error());
    // Two layers of failure come back: the outer one when the task itself broke down, the inner
    // one when reading the record failed. Capturing by reference relies on await_blocking holding
    // this frame until the task is over.
    auto old = runtime::await_blocking(
        runtime::spawn_blocking([&] { return install::read_applied_manifest(*folder); }));
    if (!old)
        return launch_fail(
            LaunchError::io(fmt::format("Чтение авторства перед обновлением: {}", old.error())));
    if (!*old) return std::unexpected(old->error());
    // Both references point into old, which has to live until the new record is built.
    const install::AppliedManifest& previous = **old;
    const install::AppliedFiles& old_files = previous.files;

    auto sync = CV_TRY(place_build(ctx, cancel, build, *folder, &previous));
    out.game_dir = sync.game_dir;
    out.applied = sync.applied;
    out.menu_engine_unavailable = sync.menu_engine_unavailable;
    // The wider of the two flags: it is also set when placing went well but the download reported
    // itself degraded.
    out.menu_engine_undelivered = degraded || out.menu_engine_unavailable;
    launch_log(ctx.events, "info", fmt::format("Инстанс: {}", path_text(out.game_dir)));
    eprintln(fmt::format("[launch_v2] платформа={}, jre_choice={}", build.platform_key(),
                         jre_choice_debug(req.jre_choice.value_or(JreChoice{}))));
    install::progress_stage(ctx.state, "verify", stage::kVerifyMid, stage::kVerifyTo);

    // Pruning follows placing and works from the old record, which lists what earlier runs put
    // there. Paths it could not remove come back in kept_stale_paths.
    auto pruned = install::prune_game_dir(*folder, build, old_files);
    out.removed = pruned.removed;
    out.kept_stale_paths = std::move(pruned.kept_stale_paths);
    if (out.removed > 0)
        launch_log(ctx.events, "info",
                   fmt::format("Синхронизация сборки: удалено {} устаревших файлов", out.removed));

    // Leftovers keep their old entries, otherwise the next run would find files on disk that no
    // record mentions.
    install::AppliedFiles record = carried_record(out.applied, old_files, out.kept_stale_paths);
    auto written = runtime::await_blocking(
        runtime::spawn_blocking([&] { return install::write_applied_manifest(ctx.state, *folder, record); }));
    if (!written)
        return launch_fail(
            LaunchError::io(fmt::format("Завершение синхронизации сборки: {}", written.error())));
    if (!*written) return std::unexpected(written->error());
    // Leftover files can fail the launch, but only after the record is written, so the next
    // attempt starts from what is really on disk. The cancel check comes last for the same reason.
    if (auto stale = install::stale_files_message(out.kept_stale_paths))
        return launch_fail(std::move(*stale));
    if (cancelled()) return launch_fail(LaunchError::cancelled());
    return out;
}

}  // namespace corvesta::launch
