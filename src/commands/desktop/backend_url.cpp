// get_backend_url: the backend origin the launcher talks to, for the interface's links; any thread.
#include "core/backend.hpp"
#include "core/command_table.hpp"

namespace corvesta::desktop {

namespace {

Result<json> get_backend_url(const Args&, CommandContext&) {
    return backend_base_url();
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(backend_url) {
    using namespace corvesta::desktop;
    t.add("get_backend_url", corvesta::CommandMode::Sync, get_backend_url);
}
