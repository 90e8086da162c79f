// Uninstall-mode commands; main thread (synchronous commands).
#include "command_table.hpp"
#include "startup_options.hpp"

namespace corvesta::commands::uninstall {

// The interface asks this first to choose between the launcher and the uninstaller screens.
Result<json> get_launch_mode(const Args&, CommandContext&) {
    return startup_options().uninstall_mode ? "uninstall" : "normal";
}

}  // namespace corvesta::commands::uninstall

CV_COMMAND_FAMILY(uninstall) {
    using namespace corvesta::commands;
    t.add("get_launch_mode", CommandMode::Sync, uninstall::get_launch_mode);
}
