// The session broker against a loopback account service, with real TCP clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include <poll.h>
#include <sys/resource.h>

#include <future>
#include <map>
#include <sstream>

#include "commands/session/broker.hpp"
#include "commands/session/state_records.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/startup_options.hpp"
#include "support/local_flood.hpp"
#include "support/loopback_peer.hpp"
#include "support/loopback_server.hpp"
#include "support/quiet_desktop.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::session;
using corvesta::test::LoopbackServer;
using namespace std::chrono_literals;

namespace {

// Clocks that move only when the test says so.
class ManualClock : public BrokerClock {
  public:
    runtime::Clock::time_point mono_now() const override { return mono0_ + offset(); }
    WallClock::time_point wall_now() const override { return wall0_ + offset(); }
    void advance(std::chrono::seconds s) {
        offset_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(s).count();
    }

  private:
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    runtime::Clock::time_point mono0_ = runtime::Clock::now();
    WallClock::time_point wall0_ = WallClock::now();
    std::atomic<int64_t> offset_ns_{0};
};

struct Scripted {
    int status;
    std::string body;
};

// The account service's mint and refresh endpoints with scripted answers.
struct FakeService {
    LoopbackServer srv;
    std::mutex m;
    std::deque<Scripted> mints, refreshes;
    std::vector<std::string> mint_targets, mint_auth, refresh_bodies;
    std::chrono::milliseconds refresh_delay{0};

    FakeService() {
        srv.server().Post("/api/v1/yggdrasil/sessionserver/mint", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
            std::lock_guard lk(m);
            mint_targets.push_back(req.target);
            mint_auth.push_back(req.get_header_value("Authorization"));
            Scripted s =
                mints.empty()
                    ? Scripted{200, R"({"accessToken":"G1","clientToken":"C1","expiresInSec":86400})"}
                    : mints.front();
            if (!mints.empty()) mints.pop_front();
            res.status = s.status;
            res.set_content(s.body, "application/json");
        });
        srv.server().Post("/api/v1/yggdrasil/authserver/refresh", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
            std::chrono::milliseconds delay;
            Scripted s;
            {
                std::lock_guard lk(m);
                refresh_bodies.push_back(req.body);
                delay = refresh_delay;
                s = refreshes.empty() ? Scripted{200, R"({"accessToken":"G2","clientToken":"C2"})"}
                                      : refreshes.front();
                if (!refreshes.empty()) refreshes.pop_front();
            }
            std::this_thread::sleep_for(delay);
            res.status = s.status;
            res.set_content(s.body, "application/json");
        });
        srv.server().Get("/api/v2/servers/catalog", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("[]", "application/json");
        });
        srv.start();
        ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", srv.url().c_str(), 1);
    }
    ~FakeService() { ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL"); }
    size_t refresh_count() {
        std::lock_guard lk(m);
        return refresh_bodies.size();
    }
};

http::Client launch_client() {
    http::ClientOptions o;
    o.timeouts.connect = 10s;
    o.timeouts.read = 30s;
    return http::Client(o);
}

// A raw TCP exchange: the pieces are sent in order (pausing between them when asked), the
// sending side is closed (unless the peer is to stay silent), then everything the broker writes
// is read until it closes.
std::string exchange(uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause = 0ms, bool wait_answer_before_rest = false,
                     bool close_write = true, bool* reset = nullptr) {
    int fd = test::dial_loopback(port);
    if (fd < 0) return "<refused>";
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    auto read_all = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        if (n < 0 && reset) *reset = true;  // the peer reset the connection
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && wait_answer_before_rest) {
            read_all();
            break;
        }
        if (i > 0) std::this_thread::sleep_for(pause);
        ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    }
    if (close_write) ::shutdown(fd, SHUT_WR);
    read_all();
    ::close(fd);
    return out;
}

std::string answer_bytes(int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string body_of(const std::string& response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

struct Broker {
    FakeService fake;
    AppState state;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SessionBroker b;
    explicit Broker(const std::string& mint_body = "") {
        if (!mint_body.empty()) fake.mints.push_back({200, mint_body});
        auto r = start_session_broker(state, "AT", "survival", launch_client(), {clock, nullptr});
        if (!r) throw std::runtime_error(r.error().text);
        b = *r;
    }
    ~Broker() { retire_session_brokers(state, std::nullopt); }
    std::string get_token(const std::string& extra_headers = "") {
        return exchange(b.port, {"GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\nx-broker-secret: " + b.secret +
                                 "\r\n" + extra_headers + "\r\n"});
    }
};

std::atomic<int> g_ready_tag{-1};

}  // namespace

TEST(SessionBroker, MintRequestRetriesAndFailures) {
    EXPECT_EQ(escape_slug("a.b c"), "a%2Eb%20c");
    EXPECT_EQ(escape_slug("x_y-Z9~\xc3"), "x_y-Z9%7E%C3");
    struct Case {
        std::vector<Scripted> answers;
        std::string outcome;  // "ok", or the failure text
        bool rejected;
        size_t requests;
    } cases[] = {
        {{{503, "{}"}, {200, R"({"accessToken":"G","clientToken":"C","expiresInSec":5})"}}, "ok", false, 2},
        {{{503, "{}"}, {503, "{}"}}, "mint HTTP 503 Service Unavailable", false, 2},
        {{{403, "{}"}}, "mint HTTP 403 Forbidden", true, 1},
        {{{401, "{}"}}, "mint HTTP 401 Unauthorized", true, 1},
        {{{404, "{}"}}, "mint HTTP 404 Not Found", false, 1},
        {{{200, R"({"accessToken":"G","clientToken":"C"})"}},
         "mint JSON: missing field `expiresInSec`",
         false,
         1},
        {{{200, R"({"accessToken":"G","accessToken":"H","clientToken":"C","expiresInSec":1})"}},
         "mint JSON: duplicate field `accessToken`",
         false,
         1},
        {{{200, R"({"accessToken":"G","clientToken":"C","expiresInSec":-1})"}},
         "mint JSON: invalid value: integer `-1`, expected u64",
         false,
         1},
        {{{200, R"(["G","C",7])"}}, "ok", false, 1},
    };
    for (const auto& c : cases) {
        FakeService fake;
        AppState state;
        for (const auto& a : c.answers) fake.mints.push_back(a);
        auto r = start_session_broker(state, "player-token", "a.b c", launch_client());
        std::lock_guard lk(fake.m);
        EXPECT_EQ(fake.mint_targets.size(), c.requests) << c.outcome;
        EXPECT_EQ(fake.mint_targets[0], "/api/v1/yggdrasil/sessionserver/mint?profileSlug=a%2Eb%20c");
        EXPECT_EQ(fake.mint_auth[0], "Bearer player-token");
        if (c.outcome == "ok") {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->secret.size(), 32u);
            EXPECT_EQ(r->access_token, "G");
            EXPECT_TRUE(session_broker_running(state, r->port));
            stop_session_broker(state, r->port);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.outcome);
            EXPECT_EQ(r.error().kind == MintError::Kind::Rejected, c.rejected) << c.outcome;
        }
    }
}

TEST(SessionBroker, RoutesAndSecret) {
    Broker br;
    br.state.get<GameActionHook>().set_ready_handler([](uint16_t tag) { g_ready_tag = tag; });
    const std::string& s = br.b.secret;
    const std::string unauthorized = answer_bytes(401, "Unauthorized", "{}");
    const std::string not_found = answer_bytes(404, "Not Found", "{}");
    EXPECT_EQ(br.get_token(),
              answer_bytes(200, "OK", R"({"accessToken":"G1","expiresInSec":900,"stale":false})"));
    struct Case {
        std::string name, request, answer;
    } cases[] = {
        {"no secret", "GET /token HTTP/1.1\r\nHost: x\r\n\r\n", unauthorized},
        {"wrong secret", "GET /token HTTP/1.1\r\nx-broker-secret: " + std::string(32, '0') + "\r\n\r\n",
         unauthorized},
        {"secret with a tail", "GET /token HTTP/1.1\r\nx-broker-secret: " + s + "0\r\n\r\n", unauthorized},
        {"other case and blanks", "GET /token HTTP/1.1\r\n  X-Broker-Secret :   " + s + "  \r\n\r\n",
         answer_bytes(200, "OK", R"({"accessToken":"G1","expiresInSec":900,"stale":false})")},
        {"line over 512 bytes",
         "GET /token HTTP/1.1\r\nx-broker-secret" + std::string(500, ' ') + ": " + s + "\r\n\r\n",
         unauthorized},
        {"path with a tail", "GET /tokenXYZ HTTP/1.1\r\nx-broker-secret: " + s + "\r\n\r\n", not_found},
        {"tokens", "GET /tokens HTTP/1.1\r\nx-broker-secret: " + s + "\r\n\r\n", not_found},
        {"token with a query", "GET /token?x=1 HTTP/1.1\r\nx-broker-secret: " + s + "\r\n\r\n",
         answer_bytes(200, "OK", R"({"accessToken":"G1","expiresInSec":900,"stale":false})")},
        {"ready with a tail", "POST /game/readyX HTTP/1.1\r\nx-broker-secret: " + s + "\r\n\r\n", not_found},
        {"unknown route, no secret", "GET / HTTP/1.1\r\n\r\n", not_found},
        {"secret in the body",
         "POST /game/ready HTTP/1.1\r\nContent-Length: 40\r\n\r\nx-broker-secret: " + s + "\n",
         answer_bytes(200, "OK", "{}")},
        {"nothing sent", "", not_found},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(br.b.port, {c.request}), c.answer) << c.name;
    EXPECT_EQ(g_ready_tag.load(), br.b.port);

    g_ready_tag = -1;
    EXPECT_EQ(exchange(br.b.port, {"POST /game/ready\nx-broker-secret: " + s + "\n"}),
              answer_bytes(200, "OK", "{}"));
    EXPECT_EQ(g_ready_tag.load(), br.b.port);

    // A header block split over several writes is read to its end.
    EXPECT_EQ(exchange(br.b.port, {"GET /token HTTP/1.1\r\nx-broker-se", "cret: " + s + "\r\n", "\r\n"}, 50ms,
                       false, false),
              answer_bytes(200, "OK", R"({"accessToken":"G1","expiresInSec":900,"stale":false})"));
    EXPECT_EQ(br.fake.refresh_count(), 0u);

    // The ready body is read before the answer, so a client that writes it apart gets the
    // answer instead of a reset.
    g_ready_tag = -1;
    bool reset = false;
    EXPECT_EQ(
        exchange(br.b.port,
                 {"POST /game/ready HTTP/1.1\r\nx-broker-secret: " + s + "\r\nContent-Length: 12\r\n\r\n",
                  "{\"ready\":1}\n"},
                 30ms, false, false, &reset),
        answer_bytes(200, "OK", "{}"));
    EXPECT_FALSE(reset);
    EXPECT_EQ(g_ready_tag.load(), br.b.port);
}

TEST(SessionBroker, RenewalSharedByConcurrentRequests) {
    Broker br(R"({"accessToken":"G1","clientToken":"C1","expiresInSec":60})");
    br.fake.refresh_delay = 300ms;
    std::string a, b;
    std::thread t1([&] { a = br.get_token(); });
    std::thread t2([&] { b = br.get_token(); });
    t1.join();
    t2.join();
    const std::string renewed =
        answer_bytes(200, "OK", R"({"accessToken":"G2","expiresInSec":900,"stale":false})");
    EXPECT_EQ(a, renewed);
    EXPECT_EQ(b, renewed);
    ASSERT_EQ(br.fake.refresh_count(), 1u);
    EXPECT_EQ(br.fake.refresh_bodies[0], R"({"accessToken":"G1","clientToken":"C1"})");
    // Fresh again: the next request is served without a renewal; near expiry the new pair is used.
    br.clock->advance(700s);
    EXPECT_EQ(body_of(br.get_token()), R"({"accessToken":"G2","expiresInSec":200,"stale":false})");
    EXPECT_EQ(br.fake.refresh_count(), 1u);
    br.clock->advance(60s);
    EXPECT_EQ(body_of(br.get_token()), R"({"accessToken":"G2","expiresInSec":900,"stale":false})");
    ASSERT_EQ(br.fake.refresh_count(), 2u);
    EXPECT_EQ(br.fake.refresh_bodies[1], R"({"accessToken":"G2","clientToken":"C2"})");
}

TEST(SessionBroker, FailedRenewalServesStaleTokenAndBacksOff) {
    Broker br(R"({"accessToken":"G1","clientToken":"C1","expiresInSec":100})");
    for (int i = 0; i < 8; ++i) br.fake.refreshes.push_back({500, "{}"});
    EXPECT_EQ(body_of(br.get_token()), R"({"accessToken":"G1","expiresInSec":100,"stale":true})");
    EXPECT_EQ(br.fake.refresh_count(), 1u);
    auto wait_left = [&] {
        std::lock_guard lk(br.b.state->m);
        return std::chrono::duration_cast<std::chrono::seconds>(br.b.state->next_refresh_at -
                                                                br.clock->mono_now())
            .count();
    };
    int64_t w = wait_left();
    EXPECT_GE(w, 15);
    EXPECT_LE(w, 25);
    // Within the back-off nothing is asked of the service.
    br.clock->advance(5s);
    EXPECT_EQ(body_of(br.get_token()), R"({"accessToken":"G1","expiresInSec":95,"stale":true})");
    EXPECT_EQ(br.fake.refresh_count(), 1u);
    // Past it, a second attempt; its wait is doubled.
    br.clock->advance(25s);
    br.get_token();
    EXPECT_EQ(br.fake.refresh_count(), 2u);
    w = wait_left();
    EXPECT_GE(w, 30);
    EXPECT_LE(w, 50);
    // Expired and still failing: 0 seconds left, still the current token.
    br.clock->advance(200s);
    EXPECT_EQ(body_of(br.get_token()), R"({"accessToken":"G1","expiresInSec":0,"stale":true})");
    EXPECT_EQ(br.fake.refresh_count(), 3u);
    {
        std::lock_guard lk(br.b.state->m);
        EXPECT_EQ(br.b.state->backoff, 160s);
    }
}

TEST(SessionBroker, GameActionRequests) {
    Broker br;
    const std::string& s = br.b.secret;
    const std::string head = "POST /game/action HTTP/1.1\r\nx-broker-secret: " + s + "\r\n";
    const std::string bad = answer_bytes(400, "Bad Request", R"({"code":"bad_request","ok":false,"v":1})");
    const std::string stale = answer_bytes(200, "OK", R"({"code":"stale","ok":false,"v":1})");
    const std::string body = R"({"action":"restart","reqId":"0123456789ab"})";
    // Headers and body in three separate writes.
    EXPECT_EQ(exchange(br.b.port, {head, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body},
                       100ms),
              stale);
    EXPECT_EQ(exchange(br.b.port, {head + "Content-Length: 1025\r\n\r\n"}), bad);
    EXPECT_EQ(exchange(br.b.port, {head + "Content-Length: 1x\r\n\r\n{}"}), bad);
    EXPECT_EQ(exchange(br.b.port, {head + "\r\n{}"}), bad);
    EXPECT_EQ(exchange(br.b.port, {head + "X-Pad: " + std::string(9000, 'a')}), bad);

    // The installed decision gets the launch tag and exactly Content-Length bytes.
    std::atomic<int> notified{0};
    std::string seen_body;
    int seen_tag = 0;
    br.state.get<GameActionHook>().set_handler([&](const GameActionRequest& r) {
        seen_body = std::string(r.body);
        seen_tag = r.launch_tag;
        GameActionDecision d;
        d.answer = {{"ok", true}, {"then", "exit"}, {"v", 1}};
        d.accepted = GameActionDecision::Accepted{"restart", "queued", "crash-loop", [&] { ++notified; }};
        return d;
    });
    EXPECT_EQ(exchange(br.b.port, {head + "content-length: +" + std::to_string(body.size()) + "\r\n\r\n" +
                                   body + "tail"}),
              answer_bytes(200, "OK", R"({"ok":true,"then":"exit","v":1})"));
    EXPECT_EQ(seen_body, body);
    EXPECT_EQ(seen_tag, br.b.port);
    EXPECT_EQ(notified.load(), 1);
}

TEST(SessionBroker, SlowPeersAreCutOff) {
    Broker br;
    const std::string head =
        "POST /game/action HTTP/1.1\r\nx-broker-secret: " + br.b.secret + "\r\nContent-Length: 10\r\n\r\n";
    std::string never_completes, silent;
    std::thread t1([&] { never_completes = exchange(br.b.port, {head + "{}"}, 0ms, false, false); });
    // A peer that connects and sends nothing is dropped without an answer.
    std::thread t2([&] { silent = exchange(br.b.port, {}, 0ms, false, false); });
    t1.join();
    t2.join();
    EXPECT_EQ(never_completes,
              answer_bytes(400, "Bad Request", R"({"code":"bad_request","ok":false,"v":1})"));
    EXPECT_EQ(silent, "");
}

TEST(SessionBroker, StoppedBrokerStopsServing) {
    Broker br;
    auto second = start_session_broker(br.state, "AT", "creative", launch_client());
    ASSERT_TRUE(second);
    json served = json::parse(
        body_of(exchange(second->port, {"GET /token\nx-broker-secret: " + second->secret + "\n"})));
    EXPECT_EQ(served["accessToken"], "G1");
    // A new launch registers: only its broker stays.
    retire_session_brokers(br.state, second->port);
    EXPECT_FALSE(session_broker_running(br.state, br.b.port));
    EXPECT_TRUE(session_broker_running(br.state, second->port));
    std::string after;
    for (int i = 0; i < 50; ++i) {
        after = exchange(br.b.port, {"GET /token\nx-broker-secret: " + br.b.secret + "\n"});
        if (after == "<refused>") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(after, "<refused>");
    {
        std::lock_guard lk(br.b.state->m);
        EXPECT_TRUE(br.b.state->access_token.empty());
    }
    // Its game has exited.
    stop_session_broker(br.state, second->port);
    EXPECT_FALSE(session_broker_running(br.state, second->port));
}

namespace {

struct SilentEvents : EventSink {
    void emit(std::string_view, const ojson&) override {}
};

// Room for `fds` more descriptors, as far as the hard limit allows.
bool make_room_for_descriptors(rlim_t fds) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= fds) return true;
    if (r.rlim_max < fds) return false;
    r.rlim_cur = fds;
    return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// What became of an idle peer's connection so far.
enum class IdleEnd { Open, Dropped, Closed, Answered };

IdleEnd idle_end(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return IdleEnd::Open;
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n > 0) return IdleEnd::Answered;
    if (n == 0) return IdleEnd::Closed;  // an orderly close: its read limit ran out
    return errno == ECONNRESET ? IdleEnd::Dropped : IdleEnd::Open;
}

}  // namespace

TEST(SessionBroker, IdlePeersStallNeitherTheGameNorCommands) {
    constexpr int kIdle = 2000;
    if (!make_room_for_descriptors(2 * kIdle + 1024)) GTEST_SKIP() << "too few descriptors allowed";
    Broker br;
    // The game is up first and asks for its token when told.
    test::TestGameChild game(br.b.port, br.b.secret, "print:[testgame] up|await|token");
    note_session_broker_game(br.state, br.b.port, game.pid());
    ASSERT_TRUE(game.wait_for("[testgame] up\n"));
    // Local peers that connect and never send a byte.
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        int fd = test::dial_loopback(br.b.port);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // A command through the real dispatcher answers meanwhile...
    SilentEvents events;
    test::QuietDesktop desktop;
    CommandContext ctx{br.state, events, desktop};
    auto answered = std::make_shared<std::promise<Result<json>>>();
    ASSERT_TRUE(dispatch_command(command_table(), "list_profiles", json::object(), ctx,
                                 [answered](Result<json> r) { answered->set_value(std::move(r)); }));
    Result<json> profiles = answered->get_future().get();
    ASSERT_TRUE(profiles) << profiles.error();
    EXPECT_EQ(*profiles, json::array());
    // ...and so does the game's token request, though the player's own peers fill every place.
    game.go();
    EXPECT_NE(game.output().find("[testgame] token ok"), std::string::npos);
    // No idle peer's read limit had to run out first: each is still held unanswered, or was
    // turned away (reset) on its connect when the listener was full; the first ones keep their
    // places.
    std::map<IdleEnd, int> ends;
    for (int fd : idle) ++ends[idle_end(fd)];
    EXPECT_EQ(ends[IdleEnd::Closed], 0);
    EXPECT_EQ(ends[IdleEnd::Answered], 0);
    EXPECT_GT(ends[IdleEnd::Open], 0);
    EXPECT_EQ(idle_end(idle.front()), IdleEnd::Open);
    for (int fd : idle) ::close(fd);
}

namespace {

// A client that behaves as a starting JVM does: connected, it writes its request only after a
// pause. Answers what the broker wrote, or "<reset>" when the connection was cut.
std::string token_after_pause(uint16_t port, const std::string& secret, std::chrono::milliseconds pause) {
    int fd = test::dial_loopback(port);
    if (fd < 0) return "<refused>";
    pollfd p{fd, POLLIN, 0};
    // The pause, cut short only by the broker closing or resetting the connection meanwhile.
    if (::poll(&p, 1, static_cast<int>(pause.count())) != 0) {
        ::close(fd);
        return "<reset>";
    }
    std::string req = "GET /token HTTP/1.1\r\nHost: 127.0.0.1\r\nx-broker-secret: " + secret + "\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 60'000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) out += "<reset>";
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// How often each text of the broker's lines came, its repeat count left out.
std::map<std::string, int> broker_lines(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("[session_broker]")) continue;
        if (auto at = line.find(" (и ещё "); at != std::string::npos) line.resize(at);
        ++out[line];
    }
    return out;
}

}  // namespace

// A local program that holds 600 idle connections and re-opens each one it loses, as the player's
// own or as another user's: the game, which pauses between its connect and its first write, gets
// its first token every time, also when the launched process is a wrapper script that runs java
// as its child and stays, and its later tokens too; the broker's lines stay at one a second per
// text.
TEST(SessionBroker, TheGameGetsItsFirstTokenThroughALocalFlood) {
    if (!make_room_for_descriptors(8192)) GTEST_SKIP() << "too few descriptors allowed";
    test::TempHome dir;
    // A Java path as many are: a script that runs java without exec, then ends with its status.
    const std::string wrapper = (dir.root() / "java-wrapper").string();
    test::write_text(wrapper, "#!/bin/sh\n\"$@\"\nstatus=$?\nexit $status\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    struct Case {
        const char* name;
        bool other_user;
        bool spawned_game;     // the test game, named to the broker as the launch does; else a plain client
        bool wrapped = false;  // the launched process is the wrapper; the game is its child
        int games = 20;
        int tokens = 1;  // asked for by each game, one after another
    };
    const Case cases[] = {
        {"the player's own program, the game", false, true},
        {"the player's own program, the game behind a wrapper", false, true, true, 5, 3},
        {"another user's program, the game", true, true},
        // Only the owner tells this client apart: it is no game the launcher started.
        {"another user's program, a client of the player's", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Another user's peers need root to start.
        if (c.other_user && ::geteuid() != 0) continue;
        Broker br;
        test::StderrCapture err;
        auto began = std::chrono::steady_clock::now();
        test::LoopbackFlood flood(br.b.port, 600, 1, c.other_user);
        ASSERT_TRUE(flood.ready());
        int served = 0;
        std::string misses;
        std::string script = "token:200";
        for (int t = 1; t < c.tokens; ++t) script += "|token:200";
        for (int i = 0; i < c.games; ++i) {
            if (c.spawned_game) {
                test::TestGameChild game(br.b.port, br.b.secret, script, c.wrapped ? wrapper : "");
                note_session_broker_game(br.state, br.b.port, game.pid());
                std::string out = game.output();
                int ok = 0;
                for (size_t at = 0; (at = out.find("[testgame] token ok", at)) != std::string::npos; ++at)
                    ++ok;
                served += ok;
                if (ok < c.tokens) misses += out + "\n";
            } else {
                std::string got = token_after_pause(br.b.port, br.b.secret, 200ms);
                if (got.starts_with("HTTP/1.1 200 OK\r\n") && got.find("accessToken") != std::string::npos)
                    ++served;
                else
                    misses += got + "\n";
            }
        }
        double rate = flood.stop();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(served, c.games * c.tokens) << misses;
        auto lines = broker_lines(err.text());
        size_t total = 0;
        for (const auto& [text, n] : lines) {
            EXPECT_LE(n, static_cast<int>(secs) + 2) << text;
            total += static_cast<size_t>(n);
        }
        // The flood did reach the limit: new connections were turned away, and said so.
        bool refused = false;
        for (const auto& [text, n] : lines) refused |= text.find("слишком много") != std::string::npos;
        EXPECT_TRUE(refused);
        std::printf("[ figures  ] %s: flood %.0f connections/s, %zu broker lines in %.1f s\n", c.name, rate,
                    total, secs);
    }
}
