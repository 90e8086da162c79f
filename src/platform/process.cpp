/*
 * Starts child processes with posix_spawn and, on request, collects what one prints. A request
 * becomes an ordered list of descriptor steps and signal attributes that take effect in the child,
 * and the read ends of its pipes pass to the caller. The capturing run builds on that: it drains
 * both pipes until they end, then polls for the exit. Nothing is kept between calls, so whoever
 * calls spawn directly has to close the descriptors and reap the pid.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/result.hpp"

extern char** environ;

namespace corvesta::process {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = files::HeldFile;

struct Pipe {
    Fd read, write;
};

// Three answers: an empty optional when no pipe is wanted, a pipe, or the error number of pipe2.
// Close-on-exec matters because another thread may start a child meanwhile; a write end inherited
// there would keep the reader from seeing the end of the output.
std::expected<std::optional<Pipe>, int> pipe_if(Stdio s) {
    if (s != Stdio::Pipe) return std::optional<Pipe>(std::nullopt);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        int e = errno;
        diag::error("process", fmt::format("pipe2: {}", os_error_text(e)));
        return std::unexpected(e);
    }
    return std::optional<Pipe>(Pipe{Fd(p[0]), Fd(p[1])});
}

// `pipe_fd`: the write end of the stream's pipe, -1 when it has none.
void add_stream(posix_spawn_file_actions_t& fa, int target, Stdio s, int pipe_fd) {
    switch (s) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case Stdio::Pipe:
            if (pipe_fd >= 0) posix_spawn_file_actions_adddup2(&fa, pipe_fd, target);
            break;
    }
}

// The program itself cannot be run (missing, not executable, not a program): the caller's
// business. Anything else is the system refusing to start a process at all.
bool program_unusable(int e) {
    return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP || e == ENAMETOOLONG ||
           e == ETXTBSY || e == EISDIR || e == EPERM;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged until the spawn
// call is over. The closing null is the end mark exec expects.
std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Expected<Child, int> spawn(const SpawnRequest& request) {
    // Child has no field for a write end, so a piped standard input could not be handed back.
    if (request.in == Stdio::Pipe) return std::unexpected(EINVAL);
    auto out = CV_TRY(pipe_if(request.out));
    auto err = CV_TRY(pipe_if(request.err));

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    add_stream(fa, 0, request.in, -1);
    add_stream(fa, 1, request.out, out ? out->write.fd() : -1);
    add_stream(fa, 2, request.err, err ? err->write.fd() : -1);
    // The change of folder happens in the child before the exec, so a relative program path is
    // resolved from cwd.
    if (request.cwd) posix_spawn_file_actions_addchdir_np(&fa, request.cwd->c_str());
    std::vector<int> kept = request.inherit;
    // Sorted and without repeats, the list can be walked once with a rising `next`; a repeated
    // number would fail the check below.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // Whatever this process opened without close-on-exec stays out of the child, apart from the
    // descriptors handed over; a dup2 onto itself clears their close-on-exec in the child alone.
    int next = 3;
    // For {5, 7}: 5 is kept and 3 and 4 are closed, 7 is kept and 6 is closed, and closefrom then
    // starts at 8. A number below 3 is refused, since it would collide with a standard stream.
    for (int fd : kept) {
        if (fd < next) {
            posix_spawn_file_actions_destroy(&fa);
            return std::unexpected(EBADF);
        }
        posix_spawn_file_actions_adddup2(&fa, fd, fd);
        for (; next < fd; ++next) posix_spawn_file_actions_addclose(&fa, next);
        next = fd + 1;
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, next);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    // Ignored signals and the blocked mask both survive an exec, so they are reset explicitly.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argv = request.argv;
    if (argv.empty()) argv.push_back(request.program);
    auto cargv = c_strings(argv);
    // An empty list gives the child an empty environment; a missing one makes it inherit environ.
    std::vector<std::string> env_lines = request.env.value_or(std::vector<std::string>{});
    auto cenv = c_strings(env_lines);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, request.program.c_str(), &fa, &attr, cargv.data(),
                           request.env ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (!program_unusable(rc))
            diag::error("process", fmt::format("posix_spawn {}: {}", request.program, os_error_text(rc)));
        return std::unexpected(rc);
    }
    // The read ends alone leave here; the write ends close on return, and without that the caller
    // would wait for an end of output that never comes.
    Child child{pid, -1, -1};
    if (out) child.out_fd = out->read.release();
    if (err) child.err_fd = err->read.release();
    return child;
}

namespace {

// SIGKILL, then waits for the child so no defunct process stays behind.
void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// Decodes a status from waitpid: 0x0400 gives "exit status: 4", and 139 (signal 11 plus the core
// flag 128) gives "signal: 11 (SIGSEGV) (core dumped)". A signal without a short name shows its
// number alone.
std::string exit_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        std::string text =
            abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
        if (WCOREDUMP(status)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unknown wait status: {}", status);
}

std::optional<CapturedOutput> run_captured(const std::filesystem::path& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds limit,
                                           const std::function<bool()>& stop) {
    SpawnRequest request;
    request.program = program.string();
    request.argv.push_back(request.program);
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.out = Stdio::Pipe;
    request.err = Stdio::Pipe;
    auto child = spawn(request);
    if (!child) return std::nullopt;
    const pid_t pid = child->pid;
    Fd out_r(child->out_fd), err_r(child->err_fd);

    // A stop is looked at between waits this short, so a cancel ends the child promptly.
    constexpr int kStopPollMs = 50;
    const auto deadline = Clock::now() + limit;
    auto should_end = [&] { return Clock::now() >= deadline || (stop && stop()); };
    CapturedOutput got;
    // One read per ready stream and round keeps both pipes moving: a child blocked on a full
    // stderr would never finish its stdout. A stream leaves the set at its end; a grandchild that
    // still holds it keeps the loop going up to the limit.
    while (out_r.fd() >= 0 || err_r.fd() >= 0) {
        if (should_end()) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2];
        nfds_t n = 0;
        if (out_r.fd() >= 0) fds[n++] = {out_r.fd(), POLLIN, 0};
        if (err_r.fd() >= 0) fds[n++] = {err_r.fd(), POLLIN, 0};
        // The lower bound 0 matters, because a negative timeout makes poll wait without end.
        // Without a `stop` to look at, a round may last a full second.
        int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, stop ? kStopPollMs : 1000));
        int pr = ::poll(fds, n, wait_ms);
        if (pr < 0) {
            if (errno == EINTR) continue;
            kill_and_reap(pid);
            return std::nullopt;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Fd& src = fds[i].fd == out_r.fd() ? out_r : err_r;
            std::string& dst = fds[i].fd == out_r.fd() ? got.out : got.err;
            char buf[8192];
            ssize_t r = ::read(src.fd(), buf, sizeof buf);
            if (r > 0) {
                dst.append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                src.reset();
            } else if (errno != EINTR && errno != EAGAIN) {
                kill_and_reap(pid);
                return std::nullopt;
            }
        }
    }
    // Both outputs ended; the child may still linger before its exit.
    for (;;) {
        pid_t w = ::waitpid(pid, nullptr, WNOHANG);
        if (w == pid) return got;
        if (w < 0 && errno != EINTR) return got;
        if (should_end()) {
            kill_and_reap(pid);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace corvesta::process
