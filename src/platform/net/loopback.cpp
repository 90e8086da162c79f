#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta::loopback {

// Written once by a stop and never read, so that it stays readable: every later wait that
// polls it ends at once.
struct StopState {
    explicit StopState(files::HeldFile fd) : event(std::move(fd)) {}
    std::atomic<bool> stopped{false};
    const files::HeldFile event;
};

void StopHandle::stop() const {
    if (!s_ || s_->stopped.exchange(true)) return;
    uint64_t one = 1;
    (void)files::write_all(s_->event.fd(), {reinterpret_cast<const char*>(&one), sizeof one});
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

Seat::Seat(std::shared_ptr<std::atomic<size_t>> count) : count_(std::move(count)) {
    if (count_) count_->fetch_add(1);
}

Seat& Seat::operator=(Seat&& o) noexcept {
    if (this != &o) {
        leave();
        count_ = std::move(o.count_);
    }
    return *this;
}

Seat::~Seat() {
    leave();
}

void Seat::leave() {
    if (count_) count_->fetch_sub(1);
    count_.reset();
}

Connection::Connection(int fd, std::shared_ptr<StopState> stop, Seat seat)
    : fd_(fd), stop_(std::move(stop)), seat_(std::move(seat)) {}

Connection::Connection(Connection&& o) noexcept = default;

Connection& Connection::operator=(Connection&& o) noexcept = default;

Connection::~Connection() = default;

Outcome Connection::wait(short events, Deadline deadline) const {
    for (;;) {
        if (stop_->stopped.load()) return {End::Stopped};
        if (runtime::Clock::now() >= deadline) return {End::TimedOut};
        pollfd p[2] = {{fd_.fd(), events, 0}, {stop_->event.fd(), POLLIN, 0}};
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
        ssize_t n = ::recv(fd_.fd(), chunk, std::min(sizeof chunk, limit - buf.size()), 0);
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
        ssize_t n = ::send(fd_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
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
    ::shutdown(fd_.fd(), SHUT_WR);
    Deadline until = runtime::Clock::now() + linger;
    char chunk[4096];
    size_t dropped = 0;
    while (dropped < drop_limit && wait(POLLIN, until).ok()) {
        ssize_t n = ::recv(fd_.fd(), chunk, std::min(sizeof chunk, drop_limit - dropped), 0);
        if (n < 0 && try_again(errno)) continue;
        if (n <= 0) return;
        dropped += static_cast<size_t>(n);
    }
}

// ---- listener ----

Listener::Listener(files::HeldFile fd, uint16_t port, std::shared_ptr<StopState> stop)
    : fd_(std::move(fd)), port_(port), stop_(std::move(stop)) {}

Listener::Listener(Listener&& o) noexcept = default;

Listener& Listener::operator=(Listener&& o) noexcept = default;

Listener::~Listener() = default;

Expected<Listener, Listener::OpenFailure> Listener::open(int backlog) {
    auto failed = [](OpenFailure::Stage stage, int err) {
        return std::unexpected(OpenFailure{stage, os_error_text(err)});
    };
    files::HeldFile event_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event_fd.valid()) return failed(OpenFailure::Stage::Bind, errno);
    auto stop = std::make_shared<StopState>(std::move(event_fd));

    files::HeldFile fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return failed(OpenFailure::Stage::Bind, errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.fd(), backlog) != 0)
        return failed(OpenFailure::Stage::Bind, errno);
    socklen_t len = sizeof addr;
    if (::getsockname(fd.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return failed(OpenFailure::Stage::Address, errno);
    return Listener(std::move(fd), ntohs(addr.sin_port), std::move(stop));
}

// The polling side of `Listener::serve`: the connections still gathering their requests and
// those lingering after their answers are polled here; complete requests go to the workers.
class ServingLoop {
  public:
    ServingLoop(files::HeldFile listen_fd, std::shared_ptr<StopState> stop, const Serving& how)
        : listen_fd_(std::move(listen_fd)),
          stop_(std::move(stop)),
          how_(how),
          wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    void run() {
        if (!wake_fd_.valid()) {
            how_.on_accept_failure(os_error_text(errno));
            return;
        }
        start_workers();
        while (!stop_->stopped.load()) {
            if (!poll_once()) break;
            if (ending_.load() && pending_.empty() && draining_.empty() && !handlers_busy()) break;
        }
        {
            std::lock_guard lk(m_);
            closing_ = true;
            queue_.clear();
            returned_.clear();
        }
        cv_.notify_all();
        for (auto& t : workers_) t.join();
    }

  private:
    struct Pending {
        Connection conn;
        std::string bytes;
        Gather gather;
        Await await;
        runtime::Clock::time_point accepted;
    };
    struct Draining {
        Connection conn;
        Deadline until;
        size_t left;
    };

    void start_workers() {
        for (size_t i = 0; i < std::max<size_t>(how_.workers, 1); ++i) {
            auto th = runtime::start_thread("loopback-worker", [this] { work(); });
            if (!th) {
                // Fewer workers serve more slowly, not less; none at all cannot serve.
                if (workers_.empty()) how_.on_accept_failure(th.error());
                if (workers_.empty()) ending_.store(true);
                break;
            }
            workers_.push_back(std::move(*th));
        }
    }

    void wake() {
        uint64_t one = 1;
        (void)files::write_all(wake_fd_.fd(), {reinterpret_cast<const char*>(&one), sizeof one});
    }

    bool handlers_busy() {
        std::lock_guard lk(m_);
        return busy_ > 0 || !queue_.empty();
    }

    void work() {
        std::unique_lock lk(m_);
        for (;;) {
            cv_.wait(lk, [this] { return closing_ || !queue_.empty(); });
            if (closing_) return;
            if (ending_.load()) {
                // Serving is over: requests still queued close unanswered.
                queue_.clear();
                wake();
                continue;
            }
            Gathered g = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lk.unlock();
            bool go_on = true;
            diag::run_guarded("loopback-handler", [&] { go_on = how_.on_request(g); });
            lk.lock();
            --busy_;
            if (g.linger && g.conn.fd_.valid()) {
                ::shutdown(g.conn.fd_.fd(), SHUT_WR);
                returned_.push_back(Draining{std::move(g.conn), runtime::Clock::now() + g.linger->time,
                                             g.linger->drop_limit});
            }
            if (!go_on) ending_.store(true);
            // A place came free (or serving ends): the poller looks again.
            wake();
        }
    }

    void hand_over(Pending&& p, Outcome read) {
        {
            std::lock_guard lk(m_);
            queue_.push_back(Gathered{std::move(p.conn), std::move(p.bytes), read, p.accepted, std::nullopt});
        }
        cv_.notify_one();
    }

    // Asks the connection's gathering what it waits for; false once it was handed over.
    bool settle(Pending& p, std::optional<Outcome> ended) {
        auto next = p.gather(p.bytes);
        if (!next) {
            hand_over(std::move(p), {End::Done});
            return false;
        }
        p.await = *next;
        if (ended) {
            hand_over(std::move(p), *ended);
            return false;
        }
        if (p.bytes.size() >= p.await.limit) {
            hand_over(std::move(p), {End::Full});
            return false;
        }
        if (runtime::Clock::now() >= p.await.deadline) {
            hand_over(std::move(p), {End::TimedOut});
            return false;
        }
        return true;
    }

    // The kinds of places: the launcher's own user's peers, other users', and the favoured
    // process's (the game's) beyond its user's crowd.
    enum Kind { kOwn, kOthers, kFavoured, kKinds };
    static constexpr size_t kMaxFavoured = 32;

    size_t limit(Kind k) const {
        return k == kOwn ? how_.max_connections : k == kOthers ? how_.max_others : kMaxFavoured;
    }
    bool room(Kind k) const { return seats_[k]->load() < limit(k); }

    // A refused connection closes with a reset: its socket is freed at once instead of
    // lingering through an orderly close, and the peer learns it was turned away, not answered.
    void refuse(int fd, bool own) {
        files::HeldFile held(fd);
        linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        if (how_.on_refused) how_.on_refused(own);
    }

    void admit(int fd, Kind k, runtime::Clock::time_point accepted) {
        Pending p{Connection(fd, stop_, Seat(seats_[k])), {}, how_.gather(), {}, accepted};
        if (settle(p, std::nullopt)) pending_.push_back(std::move(p));
    }

    void accept_some() {
        // New connections of the launcher's own user past its limit: the favoured process is
        // asked about them once for the whole round.
        struct Unsure {
            int fd;
            uint64_t inode;
            runtime::Clock::time_point accepted;
        };
        std::vector<Unsure> unsure;
        for (int i = 0; i < 64; ++i) {
            int fd = ::accept4(listen_fd_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                int err = errno;
                // A peer that gave up before it was taken is no failure of the listener.
                if (try_again(err) || err == ECONNABORTED) break;
                how_.on_accept_failure(os_error_text(err));
                if (is_resource_shortage(err))
                    pause_accepting_until_ = runtime::Clock::now() + kShortagePause;
                break;
            }
            auto now = runtime::Clock::now();
            auto owner = peer_owner(fd);
            // A peer the table cannot name (gone already, or no table) counts as the player's,
            // as every peer did before owners were told apart.
            bool own = !owner || owner->uid == own_uid_;
            Kind k = own ? kOwn : kOthers;
            if (room(k))
                admit(fd, k, now);
            else if (own && owner && how_.favoured_sockets)
                unsure.push_back({fd, owner->inode, now});
            else
                refuse(fd, own);
        }
        if (unsure.empty()) return;
        std::vector<uint64_t> favoured = how_.favoured_sockets();
        for (const Unsure& u : unsure) {
            if (std::binary_search(favoured.begin(), favoured.end(), u.inode) && room(kFavoured))
                admit(u.fd, kFavoured, u.accepted);
            else
                refuse(u.fd, true);
        }
    }

    // Reads what arrived; false once the connection was handed over.
    bool read_some(Pending& p) {
        char chunk[4096];
        for (;;) {
            size_t room = p.await.limit > p.bytes.size() ? p.await.limit - p.bytes.size() : 0;
            if (room == 0) return settle(p, std::nullopt);
            ssize_t n = ::recv(p.conn.fd_.fd(), chunk, std::min(sizeof chunk, room), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (try_again(errno)) return settle(p, std::nullopt);
                return settle(p, Outcome{End::Failed, errno});
            }
            if (n == 0) return settle(p, Outcome{End::Closed});
            p.bytes.append(chunk, static_cast<size_t>(n));
            if (!settle(p, std::nullopt)) return false;
        }
    }

    // Drops what the peer still sends; false once the linger is over.
    static bool drain_some(Draining& d) {
        char chunk[4096];
        while (d.left > 0) {
            ssize_t n = ::recv(d.conn.fd_.fd(), chunk, std::min(sizeof chunk, d.left), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && try_again(errno)) return true;
            if (n <= 0) return false;
            d.left -= static_cast<size_t>(n);
        }
        return false;
    }

    bool poll_once() {
        {
            std::lock_guard lk(m_);
            for (auto& d : returned_) draining_.push_back(std::move(d));
            returned_.clear();
        }
        if (ending_.load()) {
            pending_.clear();
            stop_listening();
        }
        auto now = runtime::Clock::now();
        bool accepting = listen_fd_.valid() && !ending_.load() && now >= pause_accepting_until_;
        std::vector<pollfd> fds;
        fds.push_back({stop_->event.fd(), POLLIN, 0});
        fds.push_back({wake_fd_.fd(), POLLIN, 0});
        fds.push_back({accepting ? listen_fd_.fd() : -1, POLLIN, 0});
        std::optional<Deadline> next;
        auto sooner = [&](Deadline d) { next = next ? std::min(*next, d) : d; };
        for (auto& p : pending_) {
            fds.push_back({p.conn.fd_.fd(), POLLIN, 0});
            sooner(p.await.deadline);
        }
        for (auto& d : draining_) {
            fds.push_back({d.conn.fd_.fd(), POLLIN, 0});
            sooner(d.until);
        }
        if (listen_fd_.valid() && !accepting && now < pause_accepting_until_) sooner(pause_accepting_until_);
        int timeout = next ? poll_ms(*next) : -1;
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) return true;
            how_.on_accept_failure(os_error_text(errno));
            pause_accepting_until_ = runtime::Clock::now() + kShortagePause;
            return true;
        }
        if (stop_->stopped.load() || (fds[0].revents & POLLIN)) return false;
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            (void)!::read(wake_fd_.fd(), &n, sizeof n);
        }
        size_t at = 3;
        now = runtime::Clock::now();
        for (auto it = pending_.begin(); it != pending_.end(); ++at) {
            bool keep = true;
            if (fds[at].revents)
                keep = read_some(*it);
            else if (now >= it->await.deadline)
                keep = settle(*it, Outcome{End::TimedOut});
            it = keep ? std::next(it) : pending_.erase(it);
        }
        for (auto it = draining_.begin(); it != draining_.end(); ++at) {
            bool keep = now < it->until && (!fds[at].revents || drain_some(*it));
            it = keep ? std::next(it) : draining_.erase(it);
        }
        if (accepting && (fds[2].revents & POLLIN)) accept_some();
        return true;
    }

    void stop_listening() { listen_fd_.reset(); }

  private:
    static constexpr auto kShortagePause = std::chrono::milliseconds(100);

    files::HeldFile listen_fd_;  // closed once serving ends, if not before
    std::shared_ptr<StopState> stop_;
    const Serving& how_;
    files::HeldFile wake_fd_;
    std::list<Pending> pending_;    // in accept order: the oldest first
    std::list<Draining> draining_;  // in the order their answers went out
    Deadline pause_accepting_until_{};
    const uint32_t own_uid_ = ::geteuid();
    // Connections held, by kind, from the accept until closed (whichever thread closes them).
    const std::array<std::shared_ptr<std::atomic<size_t>>, kKinds> seats_{
        std::make_shared<std::atomic<size_t>>(0), std::make_shared<std::atomic<size_t>>(0),
        std::make_shared<std::atomic<size_t>>(0)};
    std::atomic<bool> ending_{false};
    std::vector<std::thread> workers_;

    std::mutex m_;  // guards the fields below
    std::condition_variable cv_;
    std::deque<Gathered> queue_;
    std::vector<Draining> returned_;
    size_t busy_ = 0;
    bool closing_ = false;
};

void Listener::serve(const Serving& how) {
    ServingLoop loop(std::move(fd_), stop_, how);
    loop.run();
}

std::optional<PeerOwner> peer_owner(int connected_fd) {
    sockaddr_in here{}, peer{};
    socklen_t len = sizeof here;
    if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&here), &len) != 0 ||
        here.sin_family != AF_INET)
        return std::nullopt;
    len = sizeof peer;
    if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    files::HeldFile nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid()) return std::nullopt;
    // The peer's end is the socket whose own address is the peer's and whose far end is ours.
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = here.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = here.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n;
    do n = ::recv(nl.fd(), buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    // One answer: the socket's record, or an error message when there is no such socket.
    constexpr size_t kHead = NLMSG_ALIGN(sizeof(nlmsghdr));
    if (n < 0 || static_cast<size_t>(n) < kHead + sizeof(inet_diag_msg)) return std::nullopt;
    nlmsghdr head{};
    std::memcpy(&head, buf, sizeof head);
    if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len < kHead + sizeof(inet_diag_msg) ||
        head.nlmsg_len > static_cast<size_t>(n))
        return std::nullopt;
    inet_diag_msg m{};
    std::memcpy(&m, buf + kHead, sizeof m);
    return PeerOwner{m.idiag_uid, m.idiag_inode};
}

std::vector<uint64_t> process_sockets(int32_t pid) {
    std::vector<uint64_t> out;
    if (pid <= 0) return out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    files::FolderList list{std::filesystem::path(dir)};
    constexpr std::string_view kPrefix = "socket:[";
    char target[64];
    while (dirent* e = list.next()) {
        ssize_t n = ::readlinkat(list.fd(), e->d_name, target, sizeof target);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof target) continue;
        std::string_view t(target, static_cast<size_t>(n));
        if (!t.starts_with(kPrefix) || !t.ends_with(']')) continue;
        t = t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1);
        uint64_t inode = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), inode);
        if (ec == std::errc() && end == t.data() + t.size()) out.push_back(inode);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<size_t> header_end(std::string_view bytes) {
    size_t crlf = bytes.find("\r\n\r\n");
    size_t lf = bytes.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
    if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) return crlf + 4;
    return lf + 2;
}

}  // namespace corvesta::loopback
