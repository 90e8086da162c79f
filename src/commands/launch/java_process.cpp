/*
 * Starts a child with both outputs on pipes, drains them together and then waits for the exit, all
 * under one deadline. Reading both at once matters, because a child blocked on a full pipe would
 * never finish. Once the child has started, timeouts and read failures go through the same
 * kill-and-reap step, so no running child or zombie stays behind.
 */
#include "commands/launch/java_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

extern char** environ;

namespace corvesta::launch {

namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// SIGKILL can't be caught, so the blocking wait is expected to be short; a wait interrupted by a
// signal is repeated, or the child would stay a zombie.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<CapturedOutput> run_captured(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the pipe ends out of child processes; the copies made by dup2 on 1 and 2
    // do not carry the flag and survive.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::nullopt;
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);

    std::string prog = program.string();
    std::vector<char*> argv;
    argv.push_back(prog.data());
    // argv needs writable pointers, so the strings are copied; `prog` and `copies` must stay
    // unchanged until the spawn returns.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    // The launcher's write ends must go now: while they are open, the reads would never see the
    // end of output.
    out_w.reset();
    err_w.reset();

    const auto deadline = Clock::now() + limit;
    CapturedOutput got;
    bool failed = false;
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
        if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
        // Waits at most a second per round, then the deadline is tested again.
        int pr = ::poll(fds, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (pr < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd ? got.out : got.err;
            char buf[8192];
            ssize_t r = ::read(src.fd, buf, sizeof buf);
            if (r > 0) {
                dst.append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                // A zero read is the end of this output; the loop ends when both are closed.
                src.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                failed = true;
                src.reset();
            }
        }
    }
    if (failed) {
        kill_and_reap(pid);
        return std::nullopt;
    }
    // Both outputs ended; the child may still linger before its exit.
    for (;;) {
        // Polled without blocking so that the same deadline also covers a child that closed its
        // outputs but keeps running.
        pid_t w = ::waitpid(pid, nullptr, WNOHANG);
        if (w == pid) return got;
        // The child can no longer be waited for, yet its output is complete, so it still counts.
        if (w < 0 && errno != EINTR) return got;
        if (Clock::now() >= deadline) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvesta::launch
