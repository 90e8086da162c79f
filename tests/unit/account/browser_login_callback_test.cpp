/*
 * Drives the local HTTP listener that takes a browser's login callback and trades its code for a
 * session, first through its text functions and then over real sockets. start() opens a listener
 * and returns its port, result channel and handle; a test then connects with curl or a raw socket
 * and reads the page, while outcome() waits for what the listener reports. The fixture's fakenet
 * server plays the backend, so a reply has to be registered before the callback is sent. A
 * completed callback ends its listener, so tests with several rounds start a new one for each.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "commands/account/browser_login_callback.hpp"
#include "core/backend.hpp"
#include "fakenet/fakenet.hpp"
#include "support/local_flood.hpp"
#include "support/loopback_peer.hpp"

using namespace corvesta;
using namespace corvesta::account;
using namespace corvesta::account;

namespace {

constexpr const char* kExchangePath = "/api/v1/yggdrasil/authserver/browser-login/exchange";

// Throws instead of returning a negative descriptor, so callers can use the result without a
// check.
int connect_to(int port) {
    int fd = test::dial_loopback(static_cast<uint16_t>(port));
    if (fd < 0) throw std::runtime_error("connect");
    return fd;
}

// Everything the peer writes until it closes (a safety limit of 60 s only guards a hung test).
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Zero is the timeout and a negative value an error; both end the loop, and the text read
        // so far is returned.
        if (::poll(&p, 1, 60'000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero means the peer closed in order, a negative value a failure such as a reset. A peer
        // that closes without answering therefore gives an empty string.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Sends the bytes exactly as given, so a test can write requests that no HTTP client would
// produce, then waits for the listener to close the connection.
std::string raw_request(int port, const std::string& bytes) {
    int fd = connect_to(port);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out = read_all(fd);
    ::close(fd);
    return out;
}

// A real HTTP client: the curl program, status line, headers and body on standard output.
std::string curl(const std::string& args) {
    // The arguments pass through the shell, so callers put URLs in single quotes; a bare & would
    // end the command there. With -i the status line and headers come before the body, which lets
    // tests check both ends of the output.
    std::string cmd = "curl -s -i --max-time 60 " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// What a test keeps of a running listener: where to connect, where the outcome arrives and how to
// stop it.
struct Listener {
    int port = 0;
    LoginReceiver rx;
    ListenerHandle handle;
};

Listener start(const std::string& state) {
    // The listener as the start makes it.
    auto listener = loopback::Listener::open(kCallbackAcceptQueue);
    if (!listener) throw std::runtime_error(listener.error().text);
    // The port has to be read before the listener is moved into the server below.
    int port = listener->port();
    // The sending half goes to the server and the receiving half stays with the test.
    auto [tx, rx] = login_channel();
    AppState st;
    // The request id and verifier are fixed here so that a test can look for them in the body sent
    // to the backend.
    auto h = start_callback_server(
        std::move(*listener),
        CallbackLogin{state, "req-1", "verifier-72", make_client(st, ClientKind::Account)}, std::move(tx));
    if (!h) throw std::runtime_error(h.error());
    return {port, std::move(rx), *h};
}

// Throws on a closed channel as well as on a timeout, so a test that expects no outcome has to
// wait on rx itself.
LoginResult outcome(Listener& l) {
    auto [end, v] = l.rx.wait_for(std::chrono::seconds(60));
    if (end != WaitEnd::Value) throw std::runtime_error("no outcome");
    return *v;
}

class BrowserCallback : public ::testing::Test {
  protected:
    // Has to be set before start() makes the account client, so that the exchange goes to the fake
    // server on its own port.
    void SetUp() override { ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", api.origin().c_str(), 1); }
    void TearDown() override { ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL"); }
    fakenet::Server api;
};

}  // namespace

TEST(BrowserCallbackWire, Pages) {
    EXPECT_EQ(notice_page(),
              R"(<!doctype html><html lang="ru"><meta charset="utf-8"><title>Corvesta</title><body>)"
              "Эта страница открывается лаунчером Corvesta.");
    // Sizes are in bytes, and a Cyrillic letter takes two in UTF-8. The 157 returns below as the
    // Content-Length of a refused callback.
    EXPECT_EQ(notice_page().size(), 157u);
    EXPECT_EQ(success_page().size(), 533u);
    EXPECT_EQ(failure_page().size(), 525u);
    EXPECT_NE(success_page().find("<title>Вход подтверждён</title>"), std::string_view::npos);
    EXPECT_NE(
        failure_page().find("<h1>Вход не завершён</h1><p>Вернитесь в лаунчер и попробуйте ещё раз.</p>"),
        std::string_view::npos);
    // The whole response is compared, so the order of the headers counts too. Content-Length is 2
    // for the body "ab".
    EXPECT_EQ(listener_response(404, "ab"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n"
              "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nab");
    EXPECT_TRUE(listener_response(400, "").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(listener_response(200, "").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(BrowserCallbackWire, Routing) {
    // No value means the line is not a callback; an empty string means it is one with an empty
    // query. So "/callback?" gives "" but "/callback" gives no value. The method and path are
    // matched by case, a doubled space is not tolerated, and an absolute URL is cut down to its
    // path first.
    struct Case {
        std::string line;
        std::optional<std::string> query;
    } cases[] = {
        {"GET /callback?code=1&state=2 HTTP/1.1", "code=1&state=2"},
        {"GET /callback?", ""},
        {"GET http://127.0.0.1:5000/callback?code=1 HTTP/1.1", "code=1"},
        {"GET http://127.0.0.1:5000 HTTP/1.1", std::nullopt},
        {"GET /callback HTTP/1.1", std::nullopt},
        {"GET /Callback?code=1 HTTP/1.1", std::nullopt},
        {"get /callback?code=1 HTTP/1.1", std::nullopt},
        {"POST /callback?code=1 HTTP/1.1", std::nullopt},
        {"GET  /callback?code=1", std::nullopt},
        {"GET /other?code=1 HTTP/1.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(callback_query(c.line), c.query) << c.line;
}

TEST(BrowserCallbackWire, QueryParameters) {
    // A '+' becomes a space and valid escapes are decoded in either case, while a broken escape
    // such as "%zz" stays as written. The first pair with the name wins, but a bare "code" without
    // '=' is passed over, so "code&code=2" gives "2". Names are compared undecoded, so "%63ode" is
    // not "code". A byte that is not valid UTF-8 turns into U+FFFD.
    struct Case {
        std::string query, name;
        std::optional<std::string> value;
    } cases[] = {
        {"code=abc&state=s", "code", "abc"},
        {"state=s&code=a+b", "code", "a b"},
        {"code=%41%2f%2F&x", "code", "A//"},
        {"code=100%&x=1", "code", "100%"},
        {"code=%zz%4", "code", "%zz%4"},
        {"code=a=b=c", "code", "a=b=c"},
        {"code=", "code", ""},
        {"code&code=2", "code", "2"},
        {"code=1&code=2", "code", "1"},
        {"%63ode=1", "code", std::nullopt},
        {"state=%D0%B0", "state", "а"},
        {"state=%FF", "state", "\xEF\xBF\xBD"},
        {"", "code", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(BrowserCallbackWire, ExchangeRefusalMessages) {
    // The server's own message is used, trimmed, for the 4xx replies. A blank, non-string or
    // repeated errorMessage falls back to a fixed text, and for the 5xx replies the body is
    // ignored.
    struct Case {
        long status;
        std::string body, message;
    } cases[] = {
        {401, R"({"errorMessage":"  Код уже использован \n"})", "Код уже использован"},
        {401, "", "Подтверждение не подошло. Начните вход заново"},
        {400, R"({"errorMessage":"   "})", "Подтверждение не подошло. Начните вход заново"},
        {400, R"({"errorMessage":5})", "Подтверждение не подошло. Начните вход заново"},
        {400, R"({"errorMessage":"a","errorMessage":"b"})", "Подтверждение не подошло. Начните вход заново"},
        {403, R"({"error":"x","errorMessage":"Нельзя","extra":[1]})", "Нельзя"},
        {503, R"({"errorMessage":"ignored"})", "Сервер входа временно недоступен"},
        {500, "", "Сервер входа временно недоступен"},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange_error_message(c.status, c.body), c.message) << c.body;
}

TEST_F(BrowserCallback, StrayRequestsThenTheCallbackCompletesTheLogin) {
    api.on("POST", kExchangePath, [](const fakenet::Seen&) {
        return fakenet::Reply::json({{"accessToken", "at"},
                                     {"clientToken", "ct"},
                                     {"selectedProfile", {{"id", "uuid-1"}, {"name", "Стив"}}}});
    });
    Listener l = start("st-1");
    std::string base = "http://127.0.0.1:" + std::to_string(l.port);
    std::string notice(notice_page());

    // The login was started with state st-1, so st-2 is foreign: it gets a 400 with the notice
    // page, and the listener keeps waiting.
    std::string foreign = curl("'" + base + "/callback?code=x&state=st-2'");
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 400 Bad Request\r\n")) << foreign;
    EXPECT_TRUE(foreign.ends_with("\r\n\r\n" + notice));
    EXPECT_NE(foreign.find("Content-Length: 157\r\n"), std::string::npos);
    EXPECT_TRUE(curl("'" + base + "/callback?code=x'").starts_with("HTTP/1.1 400 "));  // no state
    EXPECT_TRUE(
        curl("-X POST '" + base + "/callback?code=x&state=st-1'").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(curl("'" + base + "/favicon.ico'").starts_with("HTTP/1.1 404 "));
    // The limit on the request line lies between these two cases: 10,000 bytes without a line end
    // get a 400, while "GET /" plus 7995 letters, 8000 bytes in all, is still routed and gets an
    // ordinary 404.
    EXPECT_TRUE(raw_request(l.port, std::string(10'000, 'a')).starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(
        raw_request(l.port, "GET /" + std::string(7995, 'a') + "\r\n\r\n").starts_with("HTTP/1.1 404 "));
    // The state is right but the code is empty, so there is nothing to exchange. The listener
    // drops the connection and still accepts the real callback later.
    EXPECT_EQ(raw_request(l.port, "GET /callback?state=st-1&code= HTTP/1.1\r\n\r\n"),
              "");  // closed unanswered
    // None of the requests above may have reached the backend, since a code is meant to be
    // exchanged only for a callback with the right state.
    EXPECT_EQ(api.count(kExchangePath), 0u);

    // Absolute-form target, a state written with escapes, a '+' in the code.
    std::string done = curl("--request-target 'http://127.0.0.1:" + std::to_string(l.port) +
                            "/callback?code=a+b%2Fc&state=st%2D1' '" + base + "/'");
    // The escaped state "st%2D1" was accepted as "st-1", so it is decoded before it is compared.
    EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\n")) << done;
    EXPECT_TRUE(done.ends_with(std::string(success_page())));
    EXPECT_NE(done.find("Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n"),
              std::string::npos);

    auto r = outcome(l);
    ASSERT_TRUE(std::holds_alternative<LoginSuccess>(r)) << login_result_text(r);
    auto s = std::get<LoginSuccess>(r);
    EXPECT_EQ(s.uuid, "uuid-1");
    EXPECT_EQ(s.username, "Стив");
    EXPECT_EQ(s.access_token, "at");
    EXPECT_EQ(s.client_token, "ct");
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The time is read after the login has finished, so an expiry set 900 s ahead at the exchange
    // cannot lie past now + 900,000 ms. The lower bound leaves 100 s for a slow run.
    EXPECT_GT(s.expire, now + 800'000);
    EXPECT_LE(s.expire, now + 900'000);
    auto seen = api.requests_to(kExchangePath);
    // Stops the test here when the count is wrong, as the lines below index the first request.
    ASSERT_EQ(seen.size(), 1u);
    // The code "a+b%2Fc" from the URL arrives decoded as "a b/c", next to the request id and
    // verifier given in start().
    EXPECT_EQ(seen[0].body,
              R"({"code":"a b/c","codeVerifier":"verifier-72","requestId":"req-1","requestUser":true})");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST_F(BrowserCallback, ExchangeOutcomes) {
    // Covers refusals with and without a message, a server failure, and successes without a
    // profile, where the missing fields come out as null.
    struct Case {
        fakenet::Reply reply;
        std::string result;  // the LoginResult's compact text
        bool success_page;
    } cases[] = {
        {fakenet::Reply::json({{"errorMessage", "  Код просрочен  "}}, 401),
         R"({"kind":"Error","data":{"message":"Код просрочен"}})", false},
        {fakenet::Reply::status_only(401),
         R"({"kind":"Error","data":{"message":"Подтверждение не подошло. Начните вход заново"}})", false},
        {fakenet::Reply::status_only(503),
         R"({"kind":"Error","data":{"message":"Сервер входа временно недоступен"}})", false},
        {fakenet::Reply::json({{"accessToken", "a"}}),
         R"({"kind":"Success","data":{"uuid":null,"username":null,"accessToken":"a","clientToken":null,"expire":0}})",
         true},
        {fakenet::Reply::json({{"accessToken", "a"}, {"selectedProfile", nullptr}}),
         R"({"kind":"Success","data":{"uuid":null,"username":null,"accessToken":"a","clientToken":null,"expire":0}})",
         true},
    };
    for (auto& c : cases) {
        api.reply("POST", kExchangePath, c.reply);
        Listener l = start("s");
        std::string page = curl("'http://127.0.0.1:" + std::to_string(l.port) + "/callback?state=s&code=c'");
        // The status is 200 even when the exchange failed; the page's text alone tells the user
        // which it was.
        EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
        EXPECT_TRUE(page.ends_with(std::string(c.success_page ? success_page() : failure_page()))) << page;
        LoginResult r = outcome(l);
        // The expiry depends on the clock, so it is set to 0 to let the rest be compared as fixed
        // text.
        if (auto* s = std::get_if<LoginSuccess>(&r)) s->expire = 0;
        EXPECT_EQ(login_result_text(r), c.result);
    }
    // A 2xx body that is no ExchangeResponse.
    for (std::string body : {R"({"accessToken":5})", R"({"selectedProfile":{"id":1}})", "[]", "nope"}) {
        // Sent as raw text because "nope" is not JSON at all; the other bodies are valid JSON with
        // a wrong type somewhere. These replies have status 200, so the refusal has to come from
        // reading the body.
        api.reply("POST", kExchangePath, fakenet::Reply::text(body, 200, "application/json"));
        Listener l = start("s");
        EXPECT_TRUE(curl("'http://127.0.0.1:" + std::to_string(l.port) + "/callback?state=s&code=c'")
                        .ends_with(std::string(failure_page())));
        LoginResult r = outcome(l);
        ASSERT_TRUE(std::holds_alternative<LoginError>(r));
        // Only the prefix is compared, since the remainder depends on what was wrong with the
        // body.
        EXPECT_TRUE(std::get<LoginError>(r).message.starts_with("Битая сессия: "))
            << std::get<LoginError>(r).message;
    }
}

TEST_F(BrowserCallback, ASlowPeerIsAnsweredWithinOneDeadline) {
    api.reply("POST", kExchangePath, fakenet::Reply::json({{"accessToken", "a"}}));
    Listener l = start("s");
    // One byte a second never ends a single read's limit, only the whole line's: the answer
    // comes while the peer is still sending (the 120 bytes only bound a broken listener).
    int slow = connect_to(l.port);
    bool answered_while_sending = false;
    for (int i = 0; i < 120 && !answered_while_sending; ++i) {
        // A failed send means the listener closed the connection; the flag then stays false and
        // the check after the loop fails.
        if (::send(slow, "G", 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{slow, POLLIN, 0};
        // The poll does two jobs: it spaces the bytes a second apart and notices an answer as soon
        // as it arrives. One byte per second for 120 rounds is about two minutes.
        answered_while_sending = ::poll(&p, 1, 1000) > 0;
    }
    std::string slow_answer = read_all(slow);
    ::close(slow);
    EXPECT_TRUE(answered_while_sending);
    EXPECT_TRUE(slow_answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << slow_answer;
    // The listener goes on to the callback.
    std::string done = curl("'http://127.0.0.1:" + std::to_string(l.port) + "/callback?state=s&code=c'");
    EXPECT_TRUE(done.ends_with(std::string(success_page()))) << done;
    EXPECT_TRUE(std::holds_alternative<LoginSuccess>(outcome(l)));
}

TEST_F(BrowserCallback, IdlePeersDoNotDelayTheCallback) {
    api.reply("POST", kExchangePath, fakenet::Reply::json({{"accessToken", "a"}}));
    Listener l = start("s");
    // Spare connections that never send: each would hold a one-at-a-time listener for its
    // whole 10-s limit.
    std::vector<int> idle;
    // Served one after another, 30 peers at 10 s each would take 300 s, far past curl's limit of
    // 60 s, so the callback can succeed only if it is not queued behind them.
    for (int i = 0; i < 30; ++i) idle.push_back(connect_to(l.port));
    std::string done = curl("'http://127.0.0.1:" + std::to_string(l.port) + "/callback?state=s&code=c'");
    EXPECT_TRUE(done.ends_with(std::string(success_page()))) << done;
    EXPECT_TRUE(std::holds_alternative<LoginSuccess>(outcome(l)));
    // None of them was answered: the callback did not wait for their limits to run out. The
    // finished listener closes them.
    for (int fd : idle) {
        EXPECT_EQ(read_all(fd), "");
        ::close(fd);
    }
}

TEST_F(BrowserCallback, StopClosesThePortAndTheChannel) {
    Listener l = start("s");
    int idle = connect_to(l.port);  // held by the listener while it reads
    l.handle.stop();
    auto [end, v] = l.rx.wait_for(std::chrono::seconds(60));
    // Closed rather than Value: stopping ends the wait without inventing a result. outcome() would
    // throw here, so the channel is read directly.
    EXPECT_EQ(end, WaitEnd::Closed);
    EXPECT_EQ(read_all(idle), "");  // closed unanswered
    ::close(idle);
    EXPECT_EQ(api.count(kExchangePath), 0u);
}

// The browser connects, then sends its callback only 2 s later, while local peers hold idle
// connections: 8 programs of the player's (fewer than the player's places in all), one that takes
// every one of the player's places, each re-opening what it loses; the player's idle connections
// held by one process that opens none again; and 8 programs of another user's (more than that
// user's places). The callback completes every time.
TEST_F(BrowserCallback, TheCallbackCompletesThroughALocalFlood) {
    api.reply("POST", kExchangePath, fakenet::Reply::json({{"accessToken", "a"}}));
    // The cases are sized around this number: 8 programs with 24 connections make 192 and leave
    // room, one program with 256 fills the places exactly, and the other user's 8 programs with
    // 100 each make 800.
    constexpr size_t kPlayersPlaces = 256;
    struct Case {
        const char* name;
        bool other_user;
        size_t hold;      // by each program
        size_t programs;  // 0: this process holds `hold` and opens none again
    };
    for (const Case& c :
         {Case{"the player's own programs", false, 24, 8},
          Case{"one program of the player's in every place, re-opening", false, kPlayersPlaces, 1},
          Case{"the player's idle connections in every place, held", false, kPlayersPlaces, 0},
          Case{"another user's programs", true, 100, 8}}) {
        SCOPED_TRACE(c.name);
        // Another user's peers need root to start.
        if (c.other_user && ::geteuid() != 0) continue;
        int completed = 0;
        std::string misses;
        for (int i = 0; i < 10; ++i) {
            Listener l = start("s");
            // Left empty in the case where this process holds the connections itself.
            std::optional<test::LoopbackFlood> flood;
            std::vector<int> held;
            if (c.programs > 0) {
                flood.emplace(static_cast<uint16_t>(l.port), c.hold, c.programs, c.other_user);
                // The flood has to be in place before the browser connects, otherwise the browser
                // would find a free place and the case would show nothing.
                ASSERT_TRUE(flood->ready());
            } else {
                for (size_t k = 0; k < c.hold; ++k) held.push_back(connect_to(l.port));
            }
            int fd = connect_to(l.port);
            // The 2 s the browser takes, cut short only by the listener closing or resetting us.
            pollfd p{fd, POLLIN, 0};
            // Zero means that nothing happened for the full 2 s. Data, a hang-up or an error all
            // count as being cut, and then no request is sent.
            bool cut = ::poll(&p, 1, 2000) != 0;
            std::string req = "GET /callback?state=s&code=c HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            if (!cut) ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string answer = cut ? "<cut while waiting>" : read_all(fd);
            ::close(fd);
            // outcome() is asked only after the success page has arrived; without one it could
            // wait 60 s and then throw, ending the test before the miss is noted.
            if (answer.ends_with(std::string(success_page())) &&
                std::holds_alternative<LoginSuccess>(outcome(l)))
                ++completed;
            else
                misses += answer.substr(0, 80) + "\n";
            // The flood and the held connections end with their round, so the next listener starts
            // without them.
            if (flood) flood->stop();
            for (int h : held) ::close(h);
        }
        // A miss adds the first 80 bytes of its answer, so a failure shows whether the browser was
        // cut, refused or left without an answer.
        EXPECT_EQ(completed, 10) << misses;
    }
}

// A flood of callbacks with a foreign state: the line goes out at most once a second, with the
// number of repeats, and every one of them is told by the time the listener has ended.
TEST_F(BrowserCallback, AFloodOfForeignCallbacksIsLoggedOnceASecond) {
    api.reply("POST", kExchangePath, fakenet::Reply::json({{"accessToken", "a"}}));
    constexpr int kForeign = 2000;
    // Has to match the start of the log line exactly; the count of repeats is looked for right
    // behind it.
    const std::string line = "[browser-login] callback с чужим state — игнорируем";
    // Capture and clock both start before the listener, so no line is missed and the measured time
    // covers the whole flood.
    test::StderrCapture err;
    auto began = std::chrono::steady_clock::now();
    Listener l = start("s");
    std::vector<std::thread> peers;
    for (int t = 0; t < 4; ++t)
        peers.emplace_back([&] {
            // Four threads send 500 callbacks each. raw_request waits for the connection to close,
            // so a thread has one request open at a time.
            for (int i = 0; i < kForeign / 4; ++i)
                raw_request(l.port, "GET /callback?state=other&code=c HTTP/1.1\r\n\r\n");
        });
    for (auto& t : peers) t.join();
    std::string done = curl("'http://127.0.0.1:" + std::to_string(l.port) + "/callback?state=s&code=c'");
    EXPECT_TRUE(done.ends_with(std::string(success_page()))) << done;
    EXPECT_TRUE(std::holds_alternative<LoginSuccess>(outcome(l)));
    // The last count goes out as the listener ends, just after its outcome.
    size_t lines = 0;
    uint64_t told = 0;
    // Waits up to 600 times 100 ms, or 60 s, for the last count. The captured text is read again
    // from its start each time, so both totals are reset first.
    for (int wait = 0; wait < 600 && told < kForeign; ++wait) {
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lines = 0;
        told = 0;
        std::istringstream in(err.text());
        for (std::string s; std::getline(in, s);) {
            if (!s.starts_with(line)) continue;
            ++lines;
            // A line stands for one callback plus the repeats it names: one that says 499 more
            // adds 500. stoull stops at the first character after the digits, so the rest of the
            // line does no harm.
            ++told;
            constexpr std::string_view kMore = " (и ещё ";
            if (std::string_view(s).substr(line.size()).starts_with(kMore))
                told += std::stoull(s.substr(line.size() + kMore.size()));
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The sum has to be exact: a lower one means repeats were dropped, a higher one that some were
    // counted twice.
    EXPECT_EQ(told, static_cast<uint64_t>(kForeign));
    // A run of 3.4 s allows 3 + 2 = 5 lines; the two extra leave room for the first line and the
    // one written as the listener ends.
    EXPECT_LE(lines, static_cast<size_t>(secs) + 2);
}
