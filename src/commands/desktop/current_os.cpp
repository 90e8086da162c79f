// current_os: the system the launcher runs on, for the interface's platform texts.
#include "core/command_table.hpp"

namespace corvesta::desktop {

namespace {

Result<json> current_os(const Args&, CommandContext&) {
    return "linux";
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(current_os) {
    using namespace corvesta::desktop;
    t.add("current_os", CommandMode::Sync, desktop::current_os);
}
