/*
 * Answers the launch control commands and registers them together with the Java runtime ones.
 * Killing and asking for the process id both work on the shared RunningGame record, where a pid of
 * 0 means that no game runs. The memory answer is computed anew on each call, with the same heap
 * rule that caps a launch.
 */
#include "commands/launch/control_commands.hpp"

#include <signal.h>
#include <mutex>

#include "commands/launch/command_line.hpp"
#include "commands/launch/java_detect.hpp"
#include "core/command_table.hpp"
#include "core/launch_state.hpp"
#include "core/shared_state.hpp"

namespace corvesta::launch {

int32_t kill_running_game(AppState& st) {
    auto& game = st.get<RunningGame>();
    int32_t pid = game.pid.load();
    if (pid == 0) return 0;
    // Recorded before the signal is sent, so the mark is already there when the process ends.
    game.killed_pid.exchange(pid);
    {
        // Only the launcher's own child, and only while it has not been reaped: a process id
        // that was already given back to the system may belong to somebody else by now.
        std::lock_guard lk(game.reap_lock);
        if (game.pid.load() == pid) ::kill(pid, SIGKILL);
    }
    // Clears the pid only if it is still the one just handled; a value stored by another thread in
    // the meantime is left alone.
    int32_t expected = pid;
    game.pid.compare_exchange_strong(expected, 0);
    return pid;
}

Result<json> cancel_launch(const Args&, CommandContext& ctx) {
    request_cancel(ctx.state.get<LaunchCancelState>());
    return nullptr;
}

Result<json> kill_minecraft(const Args&, CommandContext& ctx) {
    return kill_running_game(ctx.state);
}

Result<json> running_pid(const Args&, CommandContext& ctx) {
    return ctx.state.get<RunningGame>().pid.load();
}

// 16 GiB gives totalMb 16384 and maxHeapMb 12288; unknown memory gives 0 for both.
ojson ram_budget_of(uint64_t total_bytes) {
    uint32_t total_mb = static_cast<uint32_t>(total_bytes >> 20);
    return ojson{{"totalMb", total_mb}, {"maxHeapMb", max_heap_mb(total_mb)}};
}

Result<ojson> ram_budget(const Args&, CommandContext&) {
    return ram_budget_of(total_memory_bytes());
}

}  // namespace corvesta::launch

CV_COMMAND_FAMILY(launch_commands) {
    using namespace corvesta::launch;
    t.add("cancel_launch", CommandMode::Sync, cancel_launch);
    t.add("kill_minecraft", CommandMode::Sync, kill_minecraft);
    t.add("running_pid", CommandMode::Sync, running_pid);
    t.add("ram_budget", CommandMode::Sync, ram_budget);
    t.add("detect_java_runtimes", CommandMode::Task, detect_java_runtimes);
    t.add("probe_java_runtime", CommandMode::Task, probe_java_runtime);
    t.add("build_java_major", CommandMode::Task, build_java_major);
}
