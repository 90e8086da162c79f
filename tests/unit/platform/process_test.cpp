#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

uint64_t status_mask(const std::string& status, const std::string& key) {
    auto at = status.find(key + ":\t");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

}  // namespace

// The launcher ignores SIGPIPE and a thread may block signals: a child must start clean, and
// must not inherit a descriptor that was opened without close-on-exec.
TEST(Process, ChildStartsWithDefaultSignalsAndOnlyItsStandardStreams) {
    struct sigaction ignore {
    }, old_pipe{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    ASSERT_GE(leaked, 3);

    auto got =
        process::run_captured("/bin/sh",
                              // The shell itself blocks signals while it forks, so the status read is of the
                              // exec'd program: what the spawner handed over, nothing the shell did since.
                              {"-c", "[ -e /proc/$$/fd/" + std::to_string(leaked) +
                                         " ] && echo LEAKED; exec cat /proc/self/status"},
                              30s);

    ::close(leaked);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(status_mask(got->out, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << got->out;
    EXPECT_EQ(status_mask(got->out, "SigBlk"), 0u) << got->out;
    EXPECT_EQ(got->out.find("LEAKED"), std::string::npos);
}

TEST(Process, StopKillsAHangingChildAndReapsIt) {
    test::TempHome home;
    fs::path pid_file = home.root() / "pid";
    fs::path script = home.root() / "hang";
    test::write_text(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".tmp'\nmv '" +
                                 pid_file.string() + ".tmp' '" + pid_file.string() + "'\nexec sleep 1000\n");
    ::chmod(script.c_str(), 0755);
    pid_t child = 0;
    // Stops as soon as the child has said who it is; the limit is far beyond any run.
    auto got = process::run_captured(script, {}, 600s, [&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> child);
    });
    EXPECT_FALSE(got);
    ASSERT_GT(child, 0);
    errno = 0;
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH);  // killed and reaped, not left defunct

    process::SpawnRequest missing;
    missing.program = (home.root() / "missing").string();
    EXPECT_FALSE(process::spawn(missing));
}

TEST(OpenUrl, ExitStatusTexts) {
    int status = 0;
    pid_t p = fork();
    if (p == 0) _exit(4);
    waitpid(p, &status, 0);
    EXPECT_EQ(process::exit_status_text(status), "exit status: 4");
    p = fork();
    if (p == 0) {
        raise(SIGKILL);
        _exit(0);
    }
    waitpid(p, &status, 0);
    EXPECT_EQ(process::exit_status_text(status), "signal: 9 (SIGKILL)");
}
