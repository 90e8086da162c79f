#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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

std::expected<Listener, Listener::OpenFailure> Listener::open(int backlog) {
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
            if (ending_.load() && pending_.empty() && waiting_.empty() && draining_.empty() &&
                !handlers_busy())
                break;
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
        // Holds a place of the launcher's own user's: given up to a waiting connection that
        // sends its request while this one has sent nothing.
        bool own_place = false;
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
    static void close_with_reset(files::HeldFile& fd) {
        linger now{1, 0};
        ::setsockopt(fd.fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        fd.reset();
    }

    // Told before the reset goes out, so the peer never learns of it first.
    void refuse(int fd, bool own) {
        files::HeldFile held(fd);
        if (how_.on_refused) how_.on_refused(own);
        close_with_reset(held);
    }

    void admit(int fd, Kind k, runtime::Clock::time_point accepted) {
        Pending p{Connection(fd, stop_, Seat(seats_[k])), {}, how_.gather(), {}, accepted, k == kOwn};
        if (settle(p, std::nullopt)) pending_.push_back(std::move(p));
    }

    // A new connection past its kind's places: one of the launcher's own user's waits for its
    // first bytes while there is room to wait; any other is refused.
    void turn_away(int fd, bool own, runtime::Clock::time_point accepted) {
        if (own && waiting_.size() < how_.own_waiting) {
            Gather gather = how_.gather();
            if (auto first = gather({})) {
                waiting_.push_back(Pending{Connection(fd, stop_), {}, std::move(gather), *first, accepted});
                return;
            }
        }
        refuse(fd, own);
    }

    // The connection that has held a place of the launcher's own user's longest without sending a
    // byte (the list is in the order places were taken).
    std::list<Pending>::iterator oldest_silent() {
        return std::find_if(pending_.begin(), pending_.end(),
                            [](const Pending& p) { return p.own_place && p.bytes.empty(); });
    }

    void seat(Pending&& w) {
        w.conn.seat_ = Seat(seats_[kOwn]);
        w.own_place = true;
        pending_.push_back(std::move(w));
    }

    // One waiting connection after a poll; false once it has left the waiting room.
    bool step_waiting(Pending& w, short revents, Deadline now) {
        if (revents) {
            char c;
            ssize_t n = ::recv(w.conn.fd_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && !try_again(errno))) return false;  // gone before it had a place
            if (n > 0) {
                // Its request has begun: a silent place is given up to it.
                if (!room(kOwn)) {
                    auto silent = oldest_silent();
                    if (silent == pending_.end()) return now < w.await.deadline || give_up(w);
                    if (how_.on_evicted) how_.on_evicted();
                    close_with_reset(silent->conn.fd_);
                    pending_.erase(silent);
                }
                seat(std::move(w));
                return false;
            }
        }
        return now < w.await.deadline || give_up(w);
    }

    // A waiting connection whose deadline passed before it could have a place.
    bool give_up(Pending& w) {
        if (how_.on_refused) how_.on_refused(true);
        close_with_reset(w.conn.fd_);
        return false;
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
                turn_away(fd, own, now);
        }
        if (unsure.empty()) return;
        std::vector<uint64_t> favoured = how_.favoured_sockets();
        for (const Unsure& u : unsure) {
            if (std::binary_search(favoured.begin(), favoured.end(), u.inode) && room(kFavoured))
                admit(u.fd, kFavoured, u.accepted);
            else
                turn_away(u.fd, true, u.accepted);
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
            waiting_.clear();
            stop_listening();
        }
        // Places that came free go to the connections waiting longest.
        while (!waiting_.empty() && room(kOwn)) {
            seat(std::move(waiting_.front()));
            waiting_.pop_front();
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
        // A waiting connection's bytes are looked at only while a place can be made for it.
        short waiting_events = !waiting_.empty() && oldest_silent() != pending_.end() ? POLLIN : 0;
        for (auto& w : waiting_) {
            fds.push_back({w.conn.fd_.fd(), waiting_events, 0});
            sooner(w.await.deadline);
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
        for (auto it = waiting_.begin(); it != waiting_.end(); ++at)
            it = step_waiting(*it, fds[at].revents, now) ? std::next(it) : waiting_.erase(it);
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
    std::list<Pending> pending_;    // in the order they took their places: the oldest first
    std::list<Pending> waiting_;    // the launcher's own user's past its places, holding none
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

std::vector<uint64_t> process_sockets(int32_t pid, const std::filesystem::path& proc) {
    std::vector<uint64_t> out;
    if (pid <= 0) return out;
    files::FolderList list{proc / std::to_string(pid) / "fd"};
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

namespace {

template <class N>
std::optional<N> whole_number(std::string_view t) {
    N v{};
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

// The parent's pid from a process's "stat" line: "PID (NAME) STATE PPID …", where the name may
// hold blanks and parentheses itself, so the last ")" ends it.
std::optional<int32_t> parent_of(int table_fd, const char* entry) {
    char path[64];
    if (std::snprintf(path, sizeof path, "%s/stat", entry) >= static_cast<int>(sizeof path))
        return std::nullopt;
    files::HeldFile fd(::openat(table_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    // The name is at most 64 bytes: the parent's pid comes within the first 256.
    char buf[256];
    auto n = files::read_up_to(fd.fd(), buf, sizeof buf);
    if (!n) return std::nullopt;
    std::string_view line(buf, *n);
    size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    line.remove_prefix(close + 1);
    // " STATE PPID "
    if (line.size() < 3 || line[0] != ' ' || line[2] != ' ') return std::nullopt;
    line.remove_prefix(3);
    return whole_number<int32_t>(line.substr(0, line.find(' ')));
}

// The children of a process as its threads' "children" lists name them; none when the system
// keeps no such lists. A process that is gone has none.
std::optional<std::vector<int32_t>> listed_children(const std::filesystem::path& proc, int32_t pid) {
    std::vector<int32_t> out;
    files::FolderList tasks{proc / std::to_string(pid) / "task"};
    if (!tasks.valid()) return out;
    bool listed = false;
    size_t seen = 0;
    while (dirent* e = tasks.next()) {
        if (++seen > kMaxTableEntries) break;
        char path[64];
        if (std::snprintf(path, sizeof path, "%s/children", e->d_name) >= static_cast<int>(sizeof path))
            continue;
        files::HeldFile fd(::openat(tasks.fd(), path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) continue;
        listed = true;
        // "PID PID … ": more than the bound's worth is of no use.
        auto text = files::read_all(fd.fd(), 16 * kMaxTree);
        if (!text) continue;
        std::string_view rest = *text;
        while (!rest.empty()) {
            size_t blank = rest.find_first_of(" \n");
            if (auto child = whole_number<int32_t>(rest.substr(0, blank)); child && *child > 0)
                out.push_back(*child);
            rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
        }
    }
    if (!listed) return std::nullopt;
    return out;
}

// Who is whose child, from one pass over the table's parent links.
std::unordered_map<int32_t, std::vector<int32_t>> children_by_parent(const std::filesystem::path& proc) {
    std::unordered_map<int32_t, std::vector<int32_t>> children;
    files::FolderList list{proc};
    size_t seen = 0;
    while (dirent* e = list.next()) {
        if (++seen > kMaxTableEntries) break;
        auto child = whole_number<int32_t>(e->d_name);
        if (!child || *child <= 0) continue;
        auto parent = parent_of(list.fd(), e->d_name);
        if (parent && *parent > 0 && *parent != *child) children[*parent].push_back(*child);
    }
    return children;
}

}  // namespace

std::vector<int32_t> process_tree(int32_t pid, const std::filesystem::path& proc) {
    std::vector<int32_t> tree;
    if (pid <= 0) return tree;
    tree.push_back(pid);
    // The children lists cost a few reads per process of the tree; without them every process's
    // parent link is read, once.
    auto first = listed_children(proc, pid);
    std::unordered_map<int32_t, std::vector<int32_t>> by_parent;
    if (!first) by_parent = children_by_parent(proc);
    auto children_of = [&](int32_t p) {
        if (!first) {
            auto it = by_parent.find(p);
            return it == by_parent.end() ? std::vector<int32_t>{} : it->second;
        }
        if (p == pid) return *first;
        return listed_children(proc, p).value_or(std::vector<int32_t>{});
    };
    // Generation by generation; a table whose links loop (it changed while it was read) ends there.
    std::unordered_set<int32_t> in_tree{pid};
    for (size_t at = 0; at < tree.size() && tree.size() < kMaxTree; ++at) {
        std::vector<int32_t> kids = children_of(tree[at]);
        std::sort(kids.begin(), kids.end());
        for (int32_t c : kids) {
            if (tree.size() >= kMaxTree) break;
            if (in_tree.insert(c).second) tree.push_back(c);
        }
    }
    return tree;
}

std::vector<uint64_t> process_tree_sockets(int32_t pid, const std::filesystem::path& proc) {
    std::vector<uint64_t> out;
    for (int32_t p : process_tree(pid, proc)) {
        auto mine = process_sockets(p, proc);
        out.insert(out.end(), mine.begin(), mine.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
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
