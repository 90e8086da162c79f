// cancel_launch: stops the launch under way at its next check; synchronous, on the thread that
// serves commands.
#include "core/command_table.hpp"
#include "core/launch_state.hpp"

namespace corvesta::launch {

namespace {

Result<json> cancel_launch(const Args&, CommandContext& ctx) {
    request_cancel(ctx.state.get<LaunchCancelState>());
    return nullptr;
}

}  // namespace

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(cancel_launch) {
    using namespace corvesta::launch;
    t.add("cancel_launch", CommandMode::Sync, cancel_launch);
}
