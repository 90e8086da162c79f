/*
 * Starts helper processes for tests, reads their output through pipes, and kills and reaps them.
 * read_until is the shared reader: the flood uses it for the ready line and the closing tally, the
 * game child for its progress and its last output. The pipes are opened close-on-exec, so a child
 * started later does not hold another's ends open. StderrCapture stands apart: it swaps descriptor
 * 2 for a temporary file and puts it back when destroyed.
 */
#include "support/local_flood.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace corvesta::test {

namespace {

// Reads until the wanted text arrives, the pipe ends (`ended`), or 60 s pass (a hung child only).
std::string read_until(int fd, const std::string& want, bool* ended = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
        // An empty `want` turns the search off, so the call reads to the end of the pipe. All text
        // so far is searched, so "rea" followed by "dy\n" still matches.
        if (!want.empty() && out.find(want) != std::string::npos) return out;
        pollfd p{fd, POLLIN, 0};
        // The 60 s start anew at each poll. A timeout leaves `ended` untouched, which is how
        // output() tells a hung child from a finished one.
        if (::poll(&p, 1, 60'000) <= 0) return out;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0 && ended) *ended = true;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// `pid` must be positive and not yet reaped: kill() takes -1 as every process it may signal.
void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

LoopbackFlood::LoopbackFlood(uint16_t port, size_t hold, size_t processes, bool other_user) {
    // Changing ids needs root; for any other user the flag has no effect.
    bool drop = other_user && ::geteuid() == 0;
    std::string port_text = std::to_string(port), hold_text = std::to_string(hold);
    for (size_t i = 0; i < processes; ++i) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(p[1], 1);
            // The user id goes last, since without root the groups can no longer be changed. A
            // failure exits instead of flooding as root.
            if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            ::execl(CORVESTA_LOOPBACK_FLOOD, "loopback-flood", port_text.c_str(), hold_text.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(p[1]);
        if (pid < 0) {
            ::close(p[0]);
            return;
        }
        children_.push_back({pid, p[0]});
    }
    ready_ = true;
    // All children are started before the first wait, so they come up side by side.
    for (auto& c : children_)
        if (read_until(c.out, "ready\n").find("ready\n") == std::string::npos) ready_ = false;
}

double LoopbackFlood::stop() {
    double rate = 0;
    // SIGTERM leaves a child the chance to print its tally, which is read to the pipe's end before
    // the reaping. "opened 1200 in 4.0 s" adds 300 to the rate.
    for (auto& c : children_) {
        ::kill(c.pid, SIGTERM);
        std::string tail = read_until(c.out, "");
        unsigned long long opened = 0;
        double secs = 0;
        if (auto at = tail.find("opened ");
            at != std::string::npos &&
            std::sscanf(tail.c_str() + at, "opened %llu in %lf s", &opened, &secs) == 2 && secs > 0)
            rate += static_cast<double>(opened) / secs;
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        ::close(c.out);
    }
    // Emptied so the destructor does not signal pids already reaped.
    children_.clear();
    return rate;
}

LoopbackFlood::~LoopbackFlood() {
    for (auto& c : children_) {
        end_child(c.pid);
        ::close(c.out);
    }
}

TestGameChild::TestGameChild(uint16_t broker_port, const std::string& secret, const std::string& script,
                             const std::string& wrapper) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    env.push_back("CORVESTA_SESSION_BROKER_PORT=" + std::to_string(broker_port));
    env.push_back("CORVESTA_SESSION_BROKER_SECRET=" + secret);
    env.push_back("TESTGAME_SCRIPT=" + script);
    // These pointers lead into the strings of `env`, which must not grow from here on.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string java = CORVESTA_JAVA, jar = CORVESTA_TESTGAME_JAR;
    std::vector<std::string> args = {java, "-Xshare:auto", "-cp", jar, "corvesta.testgame.TestGame"};
    // The wrapper becomes argv[0], the program executed, and java its first argument.
    if (!wrapper.empty()) args.insert(args.begin(), wrapper);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2], q[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    if (::pipe2(q, O_CLOEXEC) != 0) {
        ::close(p[0]);
        ::close(p[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(p[1], 1);
        ::dup2(q[0], 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Set on both sides of the fork, so the group exists whichever process runs first.
    if (pid_ > 0) ::setpgid(pid_, 0);
    ::close(p[1]);
    ::close(q[0]);
    out_ = p[0];
    in_ = q[1];
}

bool TestGameChild::wait_for(const std::string& text) {
    if (seen_.find(text) == std::string::npos) seen_ += read_until(out_, text);
    return seen_.find(text) != std::string::npos;
}

void TestGameChild::go() {
    (void)!::write(in_, "\n", 1);
}

std::string TestGameChild::output() {
    if (pid_ < 0) return "<not started>";
    bool ended = false;
    // What wait_for already took from the pipe is in seen_ and comes first.
    std::string out = seen_ + read_until(out_, "", &ended);
    // Hung: what it started goes with it.
    if (!ended) ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return out;
}

TestGameChild::~TestGameChild() {
    if (pid_ > 0) {
        // The wrapper's own children too: they are in its group.
        ::kill(-pid_, SIGKILL);
        end_child(pid_);
    }
    if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
}

StderrCapture::StderrCapture() {
    char name[] = "/tmp/cv-stderr-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return;
    path_ = name;
    // Flushed before the swap, so earlier buffered text still reaches the old stderr.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
}

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::string StderrCapture::text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace corvesta::test
