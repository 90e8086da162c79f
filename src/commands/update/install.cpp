#include "commands/update/install.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "commands/update/layout.hpp"
#include "commands/update/record.hpp"
#include "commands/update/stage.hpp"
#include "commands/update/state_records.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace corvesta::update {

namespace {

void remove_file_quietly(const fs::path& p) {
    ::unlink(p.c_str());
}

// After a failed hand-over the old launcher stays in charge: it withdraws the offer of the
// single-instance name, so later starts keep finding this window.
void reclaim_single_instance(CommandContext& ctx) {
    if (auto r = ctx.desktop.reclaim_single_instance(); !r)
        log_both(fmt::format("[update] не удалось снова занять имя единственного экземпляра: {}", r.error()));
}

[[noreturn]] void exit_process(int code) {
    // Only the output streams: flushing every stream would wait for a reader holding stdin.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void kill_child(pid_t pid) {
    if (::kill(pid, SIGKILL) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::chrono::milliseconds boot_wait(AppState& state);
std::vector<std::string> forward_launcher_args();

// Starts the new launcher with the boot marker's path and waits for its sign of life. Meanwhile
// this window keeps the single-instance name, offered to the new version, which takes it over as
// it comes up. Confirmed: `commit` makes the new version the installed one and this process ends
// with 0; a failed commit counts as a failed start. Otherwise the new one is killed, `roll_back`
// puts the old version back and the offer is withdrawn.
Result<json> hand_over(CommandContext& ctx, const fs::path& exe, const fs::path& marker,
                       const std::function<Status()>& commit, const std::function<void()>& roll_back) {
    remove_file_quietly(marker);
    ctx.desktop.offer_single_instance();
    auto child = spawn_new_launcher(exe, forward_launcher_args(), marker);
    if (!child) {
        roll_back();
        reclaim_single_instance(ctx);
        return fail(fmt::format("Не удалось запустить обновлённый лаунчер: {}", child.error()));
    }
    Status waited = wait_boot_ok(*child, marker, boot_wait(ctx.state));
    if (waited) waited = commit();
    if (waited) exit_process(0);
    kill_child(*child);
    roll_back();
    reclaim_single_instance(ctx);
    return fail(waited.error());
}

// The new version starts from its own folder and becomes `current` only once it has confirmed its
// start: a launcher killed at any step of the update, or a new version that fails, leaves
// `current` on a version that starts.
Result<json> install_layout(CommandContext& ctx, const LatestManifest& m) {
    fs::path root = CV_TRY(resolve_install_root());
    UpdateLock lock = CV_TRY(acquire_update_lock(root));
    fs::path staged = CV_TRY(stage_layout_update(ctx, m));
    fs::path link = root / "current";
    return hand_over(
        ctx, staged / kExecutableName, root / kBootMarker, [&] { return switch_current_link(link, staged); },
        [&] { lock.release(); });
}

// The same order for an image: the staged file itself starts, and only once it has confirmed does
// it take the image's place. The image's folder carries the update lock, so that the new version,
// should this process die before the swap, makes the swap itself only then.
Result<json> install_appimage(CommandContext& ctx, const LatestManifest& m) {
    fs::path image = CV_TRY(appimage_path());
    fs::path staged = CV_TRY(stage_appimage_update(ctx, m));
    UpdateLock lock = CV_TRY(acquire_update_lock(image.parent_path()));
    return hand_over(
        ctx, staged, image_boot_marker(image), [&] { return place_staged_image(staged, image); },
        [&] { lock.release(); });
}

std::chrono::milliseconds boot_wait(AppState& state) {
    int64_t t = state.get<UpdateBootWait>().ms.load();
    return t > 0 ? std::chrono::milliseconds(t) : kBootWait;
}

}  // namespace

Status remove_link_or_dir(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        if (::unlink(p.c_str()) == 0) return {};
        if (::rmdir(p.c_str()) == 0) return {};
        return fail(os_error_text(errno));
    }
    if (::rmdir(p.c_str()) != 0) return fail(os_error_text(errno));
    return {};
}

Status switch_current_link(const fs::path& link, const fs::path& target) {
    if (!link.has_parent_path()) return fail("не удалось определить каталог установки");
    fs::path dir = link.parent_path();
    fs::path fresh = dir / "current-new", old = dir / "current-old";
    (void)remove_link_or_dir(fresh);
    (void)remove_link_or_dir(old);
    if (::symlink(target.c_str(), fresh.c_str()) != 0)
        return fail(fmt::format("не удалось создать ссылку: {}", os_error_text(errno)));
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
        auto placed = files::rename_entry(fresh, link);
        if (placed) {
            (void)remove_link_or_dir(old);
            return {};
        }
        (void)remove_link_or_dir(fresh);
        return fail(fmt::format("не удалось переключить стык: {}", os_error_text(placed.error())));
    }
    if (auto moved = files::rename_entry(link, old); !moved) {
        (void)remove_link_or_dir(fresh);
        return fail(fmt::format("не удалось убрать прежний стык: {}", os_error_text(moved.error())));
    }
    if (auto placed = files::rename_entry(fresh, link); !placed) {
        (void)files::rename_entry(old, link);
        (void)remove_link_or_dir(fresh);
        return fail(fmt::format("не удалось переключить стык: {}", os_error_text(placed.error())));
    }
    (void)remove_link_or_dir(old);
    return {};
}

Status place_staged_image(const fs::path& staged, const fs::path& image) {
    fs::path kept = image;
    kept += ".cv-old";
    remove_file_quietly(kept);
    // The old image stays reachable as ".cv-old" through a second name, so one rename swaps the
    // images and no moment leaves the player without one; where the file system has no second
    // names, the old image is moved aside first.
    bool linked = ::link(image.c_str(), kept.c_str()) == 0;
    if (!linked)
        if (auto moved = files::rename_entry(image, kept); !moved)
            return fail(fmt::format("Не удалось убрать прежний образ: {}", os_error_text(moved.error())));
    if (auto placed = files::rename_entry(staged, image); !placed) {
        if (linked)
            remove_file_quietly(kept);
        else
            (void)files::rename_entry(kept, image);
        return fail(fmt::format("Не удалось поставить новый образ: {}", os_error_text(placed.error())));
    }
    return {};
}

namespace {

// This process's own arguments without the program name, as the system gave them.
std::vector<std::string> forward_launcher_args() {
    std::vector<std::string> out;
    auto raw = files::read_file("/proc/self/cmdline");
    if (!raw) return out;
    std::string_view rest = *raw;
    bool first = true;
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view arg = rest.substr(0, nul);
        if (!first) out.emplace_back(arg);
        first = false;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    return out;
}

}  // namespace

Result<pid_t> spawn_new_launcher(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& marker) {
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "CORVESTA_BOOT_OK=", 17) != 0) env_s.emplace_back(*e);
    env_s.push_back("CORVESTA_BOOT_OK=" + marker.string());
    // The new launcher keeps this one's standard streams.
    process::SpawnRequest request{.program = program.string(),
                                  .argv = std::move(argv_s),
                                  .env = std::move(env_s),
                                  .cwd = std::nullopt,
                                  .in = process::Stdio::Inherit,
                                  .out = process::Stdio::Inherit,
                                  .err = process::Stdio::Inherit};
    auto child = process::spawn(request);
    if (!child) return fail(os_error_text(child.error()));
    pid_t pid = child->pid;
    return pid;
}

Status wait_boot_ok(pid_t child, const fs::path& marker, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        struct stat st {};
        if (::stat(marker.c_str(), &st) == 0) {
            ::unlink(marker.c_str());
            return {};
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child)
            return fail(fmt::format("Обновлённый лаунчер сразу завершился ({}) — оставили прежнюю версию",
                                    process::exit_status_text(status)));
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

namespace {

Result<json> install_staged_update(CommandContext& ctx) {
    if (ctx.state.get<RunningGame>().pid.load() != 0)
        return fail("Сначала закройте игру: во время неё обновлять лаунчер нельзя");
    std::lock_guard guard(ctx.state.get<UpdateMutex>().m);
    std::string installed = installed_version();
    LatestManifest m = CV_TRY(fetch_latest_manifest(ctx.state));
    if (!version_is_newer(platform_version(m), installed)) return fail(std::string(kNotNeeded));
    if (detect_install_kind() == InstallKind::AppImage) return install_appimage(ctx, m);
    return install_layout(ctx, m);
}

}  // namespace

Result<json> install_launcher_update(CommandContext& ctx) {
    auto r = install_staged_update(ctx);
    if (!r) log_both(fmt::format("[update] обновление лаунчера не установлено: {}", r.error()));
    return r;
}

}  // namespace corvesta::update
