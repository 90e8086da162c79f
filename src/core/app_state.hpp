// Process-wide shared state, owned by the dispatcher's context; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>

#include "core/launch_state.hpp"
#include "core/shared_state.hpp"
#include "core/startup_options.hpp"

namespace corvesta {

// A fixed list of record types, one of each, all made with the set. Each record keeps its own
// mutex or atomics; the set itself never locks.
template <class... Records>
class RecordSet {
  public:
    template <class T>
    static constexpr bool holds = (std::is_same_v<T, Records> || ...);

    template <class T>
    T& get() {
        static_assert(holds<T>, "not a record of this set");
        return std::get<T>(records_);
    }

  private:
    template <class T>
    static constexpr size_t count = (size_t(std::is_same_v<T, Records>) + ... + 0);
    static_assert(((count<Records> == 1) && ...), "a record type is listed twice");

    std::tuple<Records...> records_;
};

class AppState;

// Which subsystem's RecordSet holds T, as `Set`. Each subsystem's "state_records.hpp" specializes
// it for its own set; a type no set lists has no home, so get<T>() does not compile for it.
template <class T>
struct RecordHome;

// The subsystems' sets (commands layer): defined, with AppState's constructor, in
// commands/state_records.cpp, so core names none of their types.
struct SubsystemRecords;

// A subsystem's set in a state; commands/state_records.cpp instantiates it for every set.
template <class Set>
Set& subsystem_records(AppState& st);

// Every record lives here from the state's construction on: core's own records are listed below;
// each subsystem lists its records in its "state_records.hpp". No hidden globals: a test makes a
// fresh AppState and gets fresh state.
class AppState {
  public:
    using CoreRecords = RecordSet<RunningGame,        // `running_game_pid`
                                  LaunchActivity,     // `launch_busy_lock`, install-run flag
                                  LaunchCancelState,  // `LaunchCancelState`
                                  UpdateRequired,     // `update_required`
                                  MachineFacts,       // where /etc, /sys, /var are read
                                  MinimizeToTray,     // closing hides to the tray
                                  NetworkSeams,       // test seams of every HTTP client
                                  DataDirState,       // override file, data-move lock
                                  StartupOptions>;    // the command line's modes

    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    template <class T>
    T& get() {
        if constexpr (CoreRecords::holds<T>)
            return core_.get<T>();
        else
            return subsystem_records<typename RecordHome<T>::Set>(*this).template get<T>();
    }

    SubsystemRecords& subsystems() { return *subsystems_; }

  private:
    CoreRecords core_;
    std::unique_ptr<SubsystemRecords> subsystems_;
};

}  // namespace corvesta
