// The loopback listener with real TCP peers: bounded reads, a peer that never sends or never
// reads, and a stop while a peer is connected.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/net/loopback.hpp"
#include "support/local_flood.hpp"
#include "support/loopback_peer.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using loopback::End;
using namespace std::chrono_literals;

namespace {

void send_text(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A listener whose accept loop runs on its own thread and hands each connection to the test.
class Served {
  public:
    Served() {
        auto l = loopback::Listener::open(16);
        if (!l) throw std::runtime_error(l.error().text);
        port_ = l->port();
        stop_ = l->stop_handle();
        loop_ = std::thread([this, l = std::move(*l)]() mutable {
            loopback::Serving how;
            // Nothing gathered: every connection goes to the test as it comes.
            how.gather = [] { return [](std::string_view) { return std::optional<loopback::Await>{}; }; };
            how.on_request = [this](loopback::Gathered& g) {
                std::lock_guard lk(m_);
                accepted_.push_back(std::move(g.conn));
                cv_.notify_all();
                return true;
            };
            how.on_accept_failure = [](const std::string& err) { ADD_FAILURE() << "accept: " << err; };
            l.serve(how);
        });
    }
    ~Served() {
        stop_.stop();
        join();
    }
    uint16_t port() const { return port_; }
    loopback::StopHandle stop_handle() const { return stop_; }
    void join() {
        if (loop_.joinable()) loop_.join();
    }

    // The next accepted connection (the test's safety limit only guards a hung listener).
    loopback::Connection next() {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, 60s, [this] { return !accepted_.empty(); }))
            throw std::runtime_error("no accept");
        loopback::Connection c = std::move(accepted_.front());
        accepted_.pop_front();
        return c;
    }

  private:
    uint16_t port_ = 0;
    loopback::StopHandle stop_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<loopback::Connection> accepted_;
    std::thread loop_;
};

loopback::Deadline deadline_in(std::chrono::milliseconds d) {
    return runtime::Clock::now() + d;
}

}  // namespace

TEST(LoopbackListener, HeadEnds) {
    struct Case {
        std::string bytes;
        std::optional<size_t> end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nA: b\r\n\r\nbody", 24},
        {"GET /\nA: b\n\nbody", 12},
        {"GET /\n\n\r\n\r\n", 7},  // whichever blank line comes first
        {"GET /\r\n\r\n\n\n", 9},
        {"GET /\r\n\nA", 8},  // CR LF then a bare LF
        {"GET /\r\nA: b\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback::header_end(c.bytes), c.end) << c.bytes;
}

TEST(LoopbackListener, ReadsStopAtTheLimitTheDeadlineOrThePeersEnd) {
    Served s;
    // An oversized head: exactly the limit is taken, never more.
    int big = test::dial_loopback(s.port());
    send_text(big, std::string(3 * loopback::kMaxHead, 'a'));
    std::string buf;
    EXPECT_EQ(s.next().read_head(buf, deadline_in(60'000ms)).end, End::Full);
    EXPECT_EQ(buf.size(), loopback::kMaxHead);
    ::close(big);

    // A peer that sends part of a head and then nothing: the deadline ends the read and what
    // came stays.
    int slow = test::dial_loopback(s.port());
    send_text(slow, "GET / HTTP/1.1\r\nHo");
    loopback::Connection slow_conn = s.next();
    buf.clear();
    EXPECT_EQ(slow_conn.read_head(buf, deadline_in(200ms)).end, End::TimedOut);
    EXPECT_EQ(buf, "GET / HTTP/1.1\r\nHo");

    // A peer that ends its side early.
    send_text(slow, "st");
    ::shutdown(slow, SHUT_WR);
    EXPECT_EQ(slow_conn.read_head(buf, deadline_in(60'000ms)).end, End::Closed);
    EXPECT_EQ(buf, "GET / HTTP/1.1\r\nHost");
    ::close(slow);

    // A declared body is read to its end and no further: what follows stays unread.
    int body = test::dial_loopback(s.port());
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
    send_text(body, head);
    loopback::Connection body_conn = s.next();
    buf.clear();
    ASSERT_TRUE(body_conn.read_head(buf, deadline_in(60'000ms)).ok());
    EXPECT_EQ(buf, head);
    send_text(body, "helloNEXT");
    ASSERT_TRUE(body_conn.read_to(buf, head.size() + 5, deadline_in(60'000ms)).ok());
    EXPECT_EQ(buf, head + "hello");
    std::string rest;
    ASSERT_TRUE(body_conn.read_to(rest, 4, deadline_in(60'000ms)).ok());
    EXPECT_EQ(rest, "NEXT");
    ::close(body);
}

TEST(LoopbackListener, AnswerToAPeerThatNeverReadsEndsAtTheDeadline) {
    Served s;
    int deaf = test::dial_loopback(s.port());
    loopback::Connection conn = s.next();
    // More than any socket buffer holds.
    std::string answer(64 << 20, 'x');
    EXPECT_EQ(conn.write_all(answer, deadline_in(300ms)).end, End::TimedOut);
    ::close(deaf);
}

TEST(LoopbackListener, StopEndsTheWaitsOfOpenConnectionsAndClosesThePort) {
    Served s;
    int idle = test::dial_loopback(s.port());
    int deaf = test::dial_loopback(s.port());
    {
        loopback::Connection reading = s.next();
        loopback::Connection writing = s.next();
        std::string buf;
        loopback::Outcome read;
        std::thread reader([&] { read = reading.read_head(buf, deadline_in(60'000ms)); });
        s.stop_handle().stop();
        reader.join();
        EXPECT_EQ(read.end, End::Stopped);
        // Nor does an answer that does not fit at once wait after the stop.
        EXPECT_EQ(writing.write_all(std::string(64 << 20, 'x'), deadline_in(60'000ms)).end, End::Stopped);
    }
    // The waiting connection was closed unanswered.
    char c;
    EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
    ::close(idle);
    ::close(deaf);
    s.join();
    EXPECT_EQ(test::dial_loopback(s.port()), -1);
}

namespace {

// What became of a peer's connection: still held, or turned away with a reset.
bool was_reset(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) < 0 && errno == ECONNRESET;
}

// Serving that answers "ok" once `complete` holds for a request's bytes (60 s at most), with
// `own_places` places for the player's own peers.
loopback::Serving answering_ok(size_t own_places, bool (*complete)(std::string_view)) {
    loopback::Serving how;
    how.max_connections = own_places;
    how.gather = [complete] {
        auto until = runtime::Clock::now() + 60s;
        return [until, complete](std::string_view b) -> std::optional<loopback::Await> {
            if (complete(b)) return std::nullopt;
            return loopback::Await{64, until};
        };
    };
    how.on_request = [](loopback::Gathered& g) {
        (void)g.conn.write_all("ok", runtime::Clock::now() + 10s);
        return true;
    };
    how.on_accept_failure = [](const std::string& err) { ADD_FAILURE() << "accept: " << err; };
    return how;
}

bool still_held(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

}  // namespace

// Two places for the player's own peers and two apart for other users': a crowd of another
// user's never takes the player's, a new peer past its kind's limit is turned away while the held
// ones keep theirs, and the favoured process's peers are taken past the limit.
TEST(LoopbackListener, PeersAreToldApartByOwnerAndTheLateAreTurnedAway) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's peers need root to start";
    for (bool favour : {false, true}) {
        SCOPED_TRACE(favour ? "favoured" : "not favoured");
        auto l = loopback::Listener::open(64);
        ASSERT_TRUE(l);
        uint16_t port = l->port();
        auto stop = l->stop_handle();
        std::mutex m;
        std::condition_variable cv;
        int refused_own = 0, refused_others = 0;
        loopback::Serving how = answering_ok(2, [](std::string_view b) { return !b.empty(); });
        how.max_others = 2;
        how.on_refused = [&](bool own) {
            std::lock_guard lk(m);
            ++(own ? refused_own : refused_others);
            cv.notify_all();
        };
        if (favour) how.favoured_sockets = [] { return loopback::process_sockets(::getpid()); };
        std::thread loop([&how, l = std::move(*l)]() mutable { l.serve(how); });

        // Another user's crowd of three, re-opening the one turned away, fills only its own places.
        test::LoopbackFlood flood(port, 3, 1, true);
        ASSERT_TRUE(flood.ready());
        {
            std::unique_lock lk(m);
            EXPECT_TRUE(cv.wait_for(lk, 60s, [&] { return refused_others > 0; }));
        }
        int a = test::dial_loopback(port), b = test::dial_loopback(port);
        int late = test::dial_loopback(port);
        // Turned away, unless it is the favoured process's; then answered like the others.
        std::vector<int> answered = {a, b};
        if (favour) {
            answered.push_back(late);
        } else {
            EXPECT_TRUE(was_reset(late));
            std::lock_guard lk(m);
            EXPECT_EQ(refused_own, 1);
        }
        // The held ones kept their places.
        for (int fd : answered) {
            EXPECT_TRUE(still_held(fd));
            send_text(fd, "x");
            char buf[2];
            EXPECT_EQ(::recv(fd, buf, 2, MSG_WAITALL), 2);
        }
        for (int fd : {a, b, late}) ::close(fd);
        flood.stop();
        stop.stop();
        loop.join();
    }
}

// Three places for the player's own peers and one to wait in: a peer past them waits, one past
// that too is turned away, and when the waiting one sends its request it takes the place of the
// peer that has held its own longest without sending a byte; a peer that began its request keeps
// its place, as does a younger silent one.
TEST(LoopbackListener, AWaitingPeerThatSendsTakesTheOldestSilentPlace) {
    auto l = loopback::Listener::open(64);
    ASSERT_TRUE(l);
    uint16_t port = l->port();
    auto stop = l->stop_handle();
    std::mutex m;
    int refused = 0, evicted = 0;
    loopback::Serving how =
        answering_ok(3, [](std::string_view b) { return b.find('\n') != std::string_view::npos; });
    how.own_waiting = 1;
    how.on_refused = [&](bool) {
        std::lock_guard lk(m);
        ++refused;
    };
    how.on_evicted = [&] {
        std::lock_guard lk(m);
        ++evicted;
    };
    std::thread loop([&how, l = std::move(*l)]() mutable { l.serve(how); });

    int oldest = test::dial_loopback(port);
    int begun = test::dial_loopback(port);
    send_text(begun, "GET");
    int younger = test::dial_loopback(port);
    int waiting = test::dial_loopback(port);
    int late = test::dial_loopback(port);
    EXPECT_TRUE(was_reset(late));
    EXPECT_TRUE(still_held(waiting));
    send_text(waiting, "GET /\n");
    char buf[2];
    EXPECT_EQ(::recv(waiting, buf, 2, MSG_WAITALL), 2);
    EXPECT_TRUE(was_reset(oldest));
    EXPECT_TRUE(still_held(younger));
    send_text(begun, " /\n");
    EXPECT_EQ(::recv(begun, buf, 2, MSG_WAITALL), 2);
    {
        std::lock_guard lk(m);
        EXPECT_EQ(refused, 1);
        EXPECT_EQ(evicted, 1);
    }
    for (int fd : {oldest, begun, younger, waiting, late}) ::close(fd);
    stop.stop();
    loop.join();
}

TEST(LoopbackListener, PeerOwnerNamesTheUserAndTheSocketOfThePeer) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = test::dial_loopback(ntohs(addr.sin_port));
    ASSERT_GE(client, 0);
    int conn = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    auto owner = loopback::peer_owner(conn);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());
    // The peer's own socket, as its process's descriptor table shows it; not the accepted end.
    std::string link(64, '\0');
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(client)).c_str(), link.data(), link.size());
    ASSERT_GT(n, 0);
    link.resize(static_cast<size_t>(n));
    EXPECT_EQ(link, "socket:[" + std::to_string(owner->inode) + "]");
    auto mine = loopback::process_sockets(::getpid());
    EXPECT_TRUE(std::binary_search(mine.begin(), mine.end(), owner->inode));
    EXPECT_TRUE(loopback::process_sockets(-1).empty());
    ::close(client);
    ::close(conn);
    ::close(lfd);
}

// A process table laid out in a folder as the system's is: the tree below a process follows
// parent chains however deep, reads names that hold blanks and parentheses, leaves other
// families out, ends where the table's links loop, and stops at its bound.
TEST(LoopbackListener, ProcessTreeFollowsParentChainsWithinItsBound) {
    namespace fs = std::filesystem;
    test::TempHome dir;
    const fs::path proc = dir.root() / "proc";
    auto add = [&](int pid, int ppid, const std::string& name, std::vector<uint64_t> sockets = {}) {
        fs::path p = proc / std::to_string(pid);
        test::write_text(p / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) + " " +
                                         std::to_string(pid) + " 0 0 -1\n");
        fs::create_directories(p / "fd");
        fs::create_directories(p / "task" / std::to_string(pid));  // without children lists, at first
        fs::create_symlink("/dev/null", p / "fd" / "0");
        fs::create_symlink("pipe:[5]", p / "fd" / "1");
        for (size_t i = 0; i < sockets.size(); ++i)
            fs::create_symlink("socket:[" + std::to_string(sockets[i]) + "]",
                               p / "fd" / std::to_string(i + 3));
    };
    add(1, 0, "init");
    add(100, 1, "sh", {11});
    add(101, 100, "a) (b 7 8", {12});  // a name that looks like the fields after it
    add(102, 101, "java", {14, 13});
    add(103, 1, "other", {99});
    add(200, 201, "loop");
    add(201, 200, "loop");
    add(500, 1, "many");
    for (int i = 0; i < 100; ++i) add(1000 + i, 500, "child");

    auto check = [&] {
        using Pids = std::vector<int32_t>;
        EXPECT_EQ(loopback::process_tree(100, proc), (Pids{100, 101, 102}));
        EXPECT_EQ(loopback::process_tree_sockets(100, proc), (std::vector<uint64_t>{11, 12, 13, 14}));
        EXPECT_EQ(loopback::process_tree(102, proc), (Pids{102}));
        EXPECT_EQ(loopback::process_tree(200, proc), (Pids{200, 201}));
        EXPECT_EQ(loopback::process_tree(500, proc).size(), loopback::kMaxTree);
        EXPECT_TRUE(loopback::process_tree(0, proc).empty());
        // A process that is not in the table is its own tree, with no sockets.
        EXPECT_EQ(loopback::process_tree(42, proc), (Pids{42}));
        EXPECT_TRUE(loopback::process_tree_sockets(42, proc).empty());
    };
    {
        SCOPED_TRACE("parent links only");
        check();
    }
    // The same table with the threads' children lists (the second thread of 101 forked 102).
    std::map<int, std::vector<std::pair<int, std::string>>> lists = {
        {1, {{1, "100 103 500 "}}}, {100, {{100, "101 "}}}, {101, {{101, ""}, {105, "102 "}}},
        {102, {{102, ""}}},         {103, {{103, ""}}},     {200, {{200, "201"}}},
        {201, {{201, "200 "}}},
    };
    std::string many;
    for (int i = 0; i < 100; ++i) many += std::to_string(1000 + i) + " ";
    lists[500] = {{500, many}};
    for (int i = 0; i < 100; ++i) lists[1000 + i] = {{1000 + i, ""}};
    for (const auto& [pid, tasks] : lists)
        for (const auto& [tid, children] : tasks)
            test::write_text(proc / std::to_string(pid) / "task" / std::to_string(tid) / "children",
                             children);
    {
        SCOPED_TRACE("children lists");
        check();
    }
}
