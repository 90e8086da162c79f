#include "commands/game/running_game.hpp"

#include <signal.h>
#include <mutex>

#include "core/command_table.hpp"
#include "core/shared_state.hpp"

namespace corvesta::game {

int32_t kill_running_game(AppState& st) {
    auto& game = st.get<RunningGame>();
    int32_t pid = game.pid.load();
    if (pid == 0) return 0;
    game.killed_pid.exchange(pid);
    {
        // Only the launcher's own child, and only while it has not been reaped: a process id
        // that was already given back to the system may belong to somebody else by now.
        std::lock_guard lk(game.reap_lock);
        if (game.pid.load() == pid) ::kill(pid, SIGKILL);
    }
    int32_t expected = pid;
    game.pid.compare_exchange_strong(expected, 0);
    return pid;
}

namespace {

Result<json> kill_minecraft(const Args&, CommandContext& ctx) {
    return kill_running_game(ctx.state);
}

Result<json> running_pid(const Args&, CommandContext& ctx) {
    return ctx.state.get<RunningGame>().pid.load();
}

}  // namespace

}  // namespace corvesta::game

CV_COMMAND_FAMILY(running_game) {
    using namespace corvesta::game;
    t.add("kill_minecraft", CommandMode::Sync, kill_minecraft);
    t.add("running_pid", CommandMode::Sync, running_pid);
}
