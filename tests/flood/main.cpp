// loopback-flood: a local peer that holds idle connections to a loopback port and opens a new
// one for each it loses, as a misbehaving program would. Usage: loopback-flood PORT HOLD.
// Prints "ready" once HOLD connections were opened, and on SIGTERM "opened N in S s" (every
// connection opened, the first HOLD included), then exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_term(int) {
    g_stop = 1;
}

// A non-blocking connect under way (or done); -1 when no socket could be made.
int open_one(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: loopback-flood PORT HOLD\n");
        return 2;
    }
    auto port = static_cast<uint16_t>(std::atoi(argv[1]));
    size_t hold = static_cast<size_t>(std::atol(argv[2]));
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    ::sigaction(SIGTERM, &sa, nullptr);

    auto start = std::chrono::steady_clock::now();
    unsigned long long opened = 0;
    std::vector<pollfd> fds(hold);
    for (auto& p : fds) {
        p = {open_one(port), POLLIN, 0};
        if (p.fd >= 0) ++opened;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[512];
    while (!g_stop) {
        if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            if (p.fd >= 0 && p.revents == 0) continue;
            if (p.fd >= 0) {
                ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                ::close(p.fd);
            }
            // Lost (closed, reset or answered): open another in its place at once.
            p.fd = open_one(port);
            p.revents = 0;
            if (p.fd >= 0) ++opened;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("opened %llu in %.3f s\n", opened, secs);
    std::fflush(stdout);
    return 0;
}
