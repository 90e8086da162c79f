/*
 * Kills the game whose pid RunningGame holds: without one nothing changes, and with one the
 * process ends by SIGKILL and its pid moves to killed_pid.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "commands/game/running_game.hpp"
#include "core/app_state.hpp"
#include "core/shared_state.hpp"

extern char** environ;

namespace corvesta::game {

TEST(RunningGameKill, WithoutGame) {
    AppState st;
    st.get<RunningGame>().killed_pid = 77;
    EXPECT_EQ(kill_running_game(st), 0);
    EXPECT_EQ(st.get<RunningGame>().killed_pid.load(), 77);
}

TEST(RunningGameKill, EndsTheOwnChild) {
    AppState st;
    pid_t pid = -1;
    // exec replaces the shell, so the pid is that of sleep itself and the kill leaves no child of
    // the shell behind.
    char sh[] = "/bin/sh", c[] = "-c", cmd[] = "exec sleep 1000";
    char* argv[] = {sh, c, cmd, nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    st.get<RunningGame>().pid = pid;
    EXPECT_EQ(kill_running_game(st), pid);
    EXPECT_EQ(st.get<RunningGame>().pid.load(), 0);
    EXPECT_EQ(st.get<RunningGame>().killed_pid.load(), pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace corvesta::game
