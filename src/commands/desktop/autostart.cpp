// The autostart commands: start with the session is a Windows feature, so it is never on here.
#include "core/command_table.hpp"

namespace corvesta::desktop {

namespace {

Result<json> autostart_enabled(const Args&, CommandContext&) {
    return false;
}

Result<json> set_autostart(const Args& a, CommandContext&) {
    CV_TRY(a.boolean("enabled"));
    return fail("Автозапуск поддерживается только на Windows");
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(autostart) {
    using namespace corvesta::desktop;
    t.add("autostart_enabled", CommandMode::Sync, desktop::autostart_enabled);
    t.add("set_autostart", CommandMode::Sync, desktop::set_autostart);
}
