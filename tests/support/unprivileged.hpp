// Runs a piece of a test without root's rights; test thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace corvesta::test {

// Runs fn in a child under the "nobody" ids when this test runs as root (root ignores mode
// bits), else right here. Answers what fn answered, or "no-drop" when the ids cannot be dropped.
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
    if (::geteuid() != 0) return fn();
    int p[2];
    if (::pipe(p) != 0) return "no-drop";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string out = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? fn() : "no-drop";
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

}  // namespace corvesta::test
