// get_launch_mode: the mode the launcher was started in ("uninstall" with --uninstall, else
// "normal"); any thread.
#include "core/command_table.hpp"
#include "core/startup_options.hpp"

namespace corvesta::launch {

namespace {

// The interface asks this first to choose between the launcher and the uninstaller screens.
Result<json> get_launch_mode(const Args&, CommandContext& ctx) {
    return ctx.state.get<StartupOptions>().uninstall_mode ? "uninstall" : "normal";
}

}  // namespace

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(launch_mode) {
    using namespace corvesta::launch;
    t.add("get_launch_mode", CommandMode::Sync, get_launch_mode);
}
