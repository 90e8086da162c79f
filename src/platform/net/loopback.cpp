#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/os_error.hpp"

namespace corvesta::loopback {

// Written once by a stop and never read, so that it stays readable: every later wait that
// polls it ends at once.
struct StopState {
    explicit StopState(int fd) : event_fd(fd) {}
    ~StopState() { ::close(event_fd); }
    std::atomic<bool> stopped{false};
    const int event_fd;
};

void StopHandle::stop() const {
    if (!s_ || s_->stopped.exchange(true)) return;
    uint64_t one = 1;
    (void)!::write(s_->event_fd, &one, sizeof one);
}

bool StopHandle::stopped() const {
    return s_ && s_->stopped.load();
}

namespace {

// How long poll may sleep before the deadline, rounded up so it does not wake just short of it.
int poll_ms(Deadline d) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(d - runtime::Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

bool is_resource_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool try_again(int err) {
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

}  // namespace

// ---- connection ----

Connection::Connection(int fd, std::shared_ptr<StopState> stop) : fd_(fd), stop_(std::move(stop)) {}

Connection::Connection(Connection&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stop_(std::move(o.stop_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        stop_ = std::move(o.stop_);
    }
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

Outcome Connection::wait(short events, Deadline deadline) const {
    for (;;) {
        if (stop_->stopped.load()) return {End::Stopped};
        if (runtime::Clock::now() >= deadline) return {End::TimedOut};
        pollfd p[2] = {{fd_, events, 0}, {stop_->event_fd, POLLIN, 0}};
        int rc = ::poll(p, 2, poll_ms(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return {End::Failed, errno};
        }
        if (stop_->stopped.load() || (p[1].revents & POLLIN)) return {End::Stopped};
        // Errors and hang-ups count as ready: the next call on the socket tells which.
        if (p[0].revents) return {End::Done};
    }
}

Outcome Connection::read_until(std::string& buf, const std::function<bool(std::string_view)>& complete,
                               size_t limit, Deadline deadline) {
    char chunk[4096];
    for (;;) {
        if (complete(buf)) return {End::Done};
        if (buf.size() >= limit) return {End::Full};
        if (Outcome w = wait(POLLIN, deadline); !w.ok()) return w;
        ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, limit - buf.size()), 0);
        if (n < 0) {
            if (try_again(errno)) continue;
            return {End::Failed, errno};
        }
        if (n == 0) return {End::Closed};
        buf.append(chunk, static_cast<size_t>(n));
    }
}

Outcome Connection::read_head(std::string& buf, Deadline deadline) {
    return read_until(
        buf, [](std::string_view b) { return header_end(b).has_value(); }, kMaxHead, deadline);
}

Outcome Connection::read_to(std::string& buf, size_t size, Deadline deadline) {
    return read_until(
        buf, [size](std::string_view b) { return b.size() >= size; }, size, deadline);
}

Outcome Connection::write_all(std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && !try_again(errno)) return {End::Failed, errno};
        if (n < 0 && errno == EINTR) continue;
        if (Outcome w = wait(POLLOUT, deadline); !w.ok()) return w;
    }
    return {End::Done};
}

void Connection::finish(runtime::Clock::duration linger, size_t drop_limit) {
    ::shutdown(fd_, SHUT_WR);
    Deadline until = runtime::Clock::now() + linger;
    char chunk[4096];
    size_t dropped = 0;
    while (dropped < drop_limit && wait(POLLIN, until).ok()) {
        ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, drop_limit - dropped), 0);
        if (n < 0 && try_again(errno)) continue;
        if (n <= 0) return;
        dropped += static_cast<size_t>(n);
    }
}

// ---- listener ----

Listener::Listener(int fd, uint16_t port, std::shared_ptr<StopState> stop)
    : fd_(fd), port_(port), stop_(std::move(stop)) {}

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_(o.port_), stop_(std::move(o.stop_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
        stop_ = std::move(o.stop_);
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<Listener, Listener::OpenFailure> Listener::open(int backlog) {
    auto failed = [](OpenFailure::Stage stage, int err) {
        return std::unexpected(OpenFailure{stage, os_error_text(err)});
    };
    int event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd < 0) return failed(OpenFailure::Stage::Bind, errno);
    auto stop = std::make_shared<StopState>(event_fd);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return failed(OpenFailure::Stage::Bind, errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        ::close(fd);
        return failed(OpenFailure::Stage::Bind, err);
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        return failed(OpenFailure::Stage::Address, err);
    }
    return Listener(fd, ntohs(addr.sin_port), std::move(stop));
}

void Listener::serve(const std::function<bool(Connection)>& on_connection,
                     const std::function<void(const std::string&)>& on_accept_failure) {
    // Out of descriptors the socket stays readable: wait a moment (or for the stop) instead.
    auto pause = [&] {
        pollfd p{stop_->event_fd, POLLIN, 0};
        ::poll(&p, 1, 100);
    };
    while (!stop_->stopped.load()) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_->event_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            int err = errno;
            if (err == EINTR) continue;
            on_accept_failure(os_error_text(err));
            pause();
            continue;
        }
        if (stop_->stopped.load() || (p[1].revents & POLLIN)) break;
        if (!p[0].revents) continue;
        int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int err = errno;
            // A peer that gave up before it was taken is no failure of the listener.
            if (try_again(err) || err == ECONNABORTED) continue;
            on_accept_failure(os_error_text(err));
            if (is_resource_shortage(err)) pause();
            continue;
        }
        if (!on_connection(Connection(fd, stop_))) break;
    }
    ::close(fd_);
    fd_ = -1;
}

std::optional<size_t> header_end(std::string_view bytes) {
    size_t crlf = bytes.find("\r\n\r\n");
    size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

}  // namespace corvesta::loopback
