// The launcher's self-update commands; task runtime, `staged_launcher_update` and
// `set_update_required` at once in the dispatcher.
#include <fmt/format.h>

#include "commands/update/install.hpp"
#include "commands/update/layout.hpp"
#include "commands/update/record.hpp"
#include "commands/update/stage.hpp"
#include "commands/update/state_records.hpp"
#include "core/command_table.hpp"
#include "core/data_dir_guard.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"

namespace corvesta::update {

Result<ojson> check_launcher_update(const Args&, CommandContext& ctx) {
    std::string installed = installed_version();
    LatestManifest m = CV_TRY(fetch_latest_manifest(ctx.state));
    if (!m.platform()) return fail(std::string(kNoPlatformBuild));
    std::string version = platform_version(m);
    if (!version_is_newer(version, installed)) return ojson(nullptr);
    return ojson{
        {"version", version}, {"current", installed}, {"notes", m.notes ? ojson(*m.notes) : ojson(nullptr)}};
}

Result<json> set_update_required(const Args& a, CommandContext& ctx) {
    bool required = CV_TRY(a.boolean("required"));
    ctx.state.get<UpdateRequired>().required.store(required);
    return json(nullptr);
}

namespace {

Result<json> stage_newer_version(CommandContext& ctx) {
    std::lock_guard guard(ctx.state.get<UpdateMutex>().m);
    DataDirUse use = CV_TRY(use_data_dir(ctx.state));
    std::string installed = installed_version();
    LatestManifest m = CV_TRY(fetch_latest_manifest(ctx.state));
    std::string version = platform_version(m);
    if (!version_is_newer(version, installed)) return fail(std::string(kNotNeeded));
    if (detect_install_kind() == InstallKind::AppImage) {
        CV_TRY(stage_appimage_update(ctx, m));
        return json(version);
    }
    fs::path root = CV_TRY(resolve_install_root());
    UpdateLock lock = CV_TRY(acquire_update_lock(root));
    CV_TRY(stage_layout_update(ctx, m));
    return json(version);
}

}  // namespace

// A failed staging is silent in the interface: its reason goes to the launcher log.
Result<json> stage_launcher_update(const Args&, CommandContext& ctx) {
    auto r = stage_newer_version(ctx);
    if (!r) log_both(fmt::format("[update] обновление лаунчера не подготовлено: {}", r.error()));
    return r;
}

Result<json> staged_launcher_update(const Args&, CommandContext&) {
    std::string installed = installed_version();
    std::optional<std::string> found;
    if (detect_install_kind() == InstallKind::AppImage) {
        if (auto image = appimage_path()) found = find_staged_appimage_version(*image, installed);
    } else if (auto root = resolve_install_root()) {
        found = find_staged_layout_version(*root, installed);
    }
    return found ? json(*found) : json(nullptr);
}

}  // namespace corvesta::update

CV_COMMAND_FAMILY(updates) {
    using namespace corvesta::update;
    t.add("check_launcher_update", CommandMode::Task, update::check_launcher_update);
    t.add("set_update_required", CommandMode::Sync, update::set_update_required);
    t.add("stage_launcher_update", CommandMode::Task, update::stage_launcher_update);
    t.add("staged_launcher_update", CommandMode::Sync, update::staged_launcher_update);
    t.add("install_launcher_update", CommandMode::Task,
          [](const Args&, CommandContext& ctx) { return install_launcher_update(ctx); });
}
