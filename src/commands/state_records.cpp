// The subsystems' record sets composed into AppState: the one place that knows every subsystem.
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

// Every subsystem's set, one of each.
struct SubsystemRecords
    : RecordSet<account::Records, session::Records, install::Records, launch::Records, game::Records,
                menu_engine::Records, update::Records, uninstall::Records, desktop::Records> {};

// Builds all nine record sets together with the state, so a lookup never has to create one.
AppState::AppState() : subsystems_(std::make_unique<SubsystemRecords>()) {}
// Defined here, where SubsystemRecords is a complete type and its records can be destroyed.
AppState::~AppState() = default;

// The body needs the full SubsystemRecords, which other sources do not see; they link against the
// instantiations below.
template <class Set>
Set& subsystem_records(AppState& st) {
    return st.subsystems().get<Set>();
}

// One instantiation per set: a new subsystem needs its set in the base list of SubsystemRecords
// and a line here, or code that asks for its records fails to link.
template account::Records& subsystem_records<account::Records>(AppState&);
template session::Records& subsystem_records<session::Records>(AppState&);
template install::Records& subsystem_records<install::Records>(AppState&);
template launch::Records& subsystem_records<launch::Records>(AppState&);
template game::Records& subsystem_records<game::Records>(AppState&);
template menu_engine::Records& subsystem_records<menu_engine::Records>(AppState&);
template update::Records& subsystem_records<update::Records>(AppState&);
template uninstall::Records& subsystem_records<uninstall::Records>(AppState&);
template desktop::Records& subsystem_records<desktop::Records>(AppState&);

}  // namespace corvesta
