// The subsystems' records composed into AppState: the one place that knows every subsystem's set.
#include "commands/account/state_records.hpp"
#include "commands/desktop/state_records.hpp"
#include "commands/game/state_records.hpp"
#include "commands/install/state_records.hpp"
#include "commands/launch/state_records.hpp"
#include "commands/menu_engine/state_records.hpp"
#include "commands/session/state_records.hpp"
#include "commands/uninstall/state_records.hpp"
#include "commands/update/state_records.hpp"

namespace corvesta {

struct SubsystemRecords {
    corvesta::account::Records account;
    corvesta::session::Records session;
    corvesta::install::Records install;
    corvesta::launch::Records launch;
    corvesta::game::Records game;
    corvesta::menu_engine::Records menu_engine;
    corvesta::update::Records update;
    corvesta::uninstall::Records uninstall;
    corvesta::desktop::Records desktop;
};

AppState::AppState() : subsystems_(std::make_unique<SubsystemRecords>()) {}
AppState::~AppState() = default;

account::Records& account::records(AppState& st) {
    return st.subsystems().account;
}
session::Records& session::records(AppState& st) {
    return st.subsystems().session;
}
install::Records& install::records(AppState& st) {
    return st.subsystems().install;
}
launch::Records& launch::records(AppState& st) {
    return st.subsystems().launch;
}
game::Records& game::records(AppState& st) {
    return st.subsystems().game;
}
menu_engine::Records& menu_engine::records(AppState& st) {
    return st.subsystems().menu_engine;
}
update::Records& update::records(AppState& st) {
    return st.subsystems().update;
}
uninstall::Records& uninstall::records(AppState& st) {
    return st.subsystems().uninstall;
}
desktop::Records& desktop::records(AppState& st) {
    return st.subsystems().desktop;
}

}  // namespace corvesta
