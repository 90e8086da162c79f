// refresh_session and the token registry, driven in-process against a loopback account service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "commands/account/sign_in.hpp"
#include "commands/session/state_records.hpp"
#include "commands/session/token_registry.hpp"
#include "core/app_config.hpp"
#include "support/loopback_server.hpp"
#include "support/quiet_desktop.hpp"

using namespace corvesta;
using namespace corvesta::account;
using corvesta::test::LoopbackServer;
using namespace std::chrono_literals;

namespace {

// Fills the event slot that CommandContext requires and drops what it receives, since these tests
// look at results and at the registry.
struct NoEvents : EventSink {
    void emit(std::string_view, const ojson&) override {}
};

// Runs a command against a local HTTP server that a test can pause and script. ctx refers to
// state, events and desktop, so those have to be declared before it. The handler runs on a server
// thread and touches counter and hold under m.
struct Harness {
    LoopbackServer srv;
    AppState state;
    NoEvents events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
    std::mutex m;
    std::condition_variable cv;
    bool hold = false;
    int counter = 0;
    std::function<void(const httplib::Request&, httplib::Response&)> respond;

    Harness() {
        // Each refresh of tN answers tN+1 unless the test says otherwise.
        respond = [this](const httplib::Request& req, httplib::Response& res) {
            // Expects a token made of one letter and a number: "t7" is answered with "t8". A test
            // that uses other tokens has to set its own respond.
            std::string old = json::parse(req.body)["accessToken"];
            res.set_content(json{{"accessToken", "t" + std::to_string(std::stoi(old.substr(1)) + 1)},
                                 {"clientToken", "c"},
                                 {"selectedProfile", {{"id", "u"}, {"name", "Steve"}}}}
                                .dump(),
                            "application/json");
        };
        srv.server().Post("/api/v1/yggdrasil/authserver/refresh",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::unique_lock lk(m);
                              // The request is counted and announced before the handler waits, so
                              // a test can tell that it has arrived while the answer is still held
                              // back. The wait gives up m, which lets the test clear hold.
                              ++counter;
                              cv.notify_all();
                              cv.wait(lk, [&] { return !hold; });
                              respond(req, res);
                          });
        srv.start();
        ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", srv.url().c_str(), 1);
    }
    // Later tests in the same process must not be pointed at a server that has stopped.
    ~Harness() { ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL"); }

    Result<json> refresh(const std::string& token) {
        json args = {{"accessToken", token}, {"clientToken", "c"}};
        return account::refresh_session(Args(args, "refresh_session"), ctx);
    }
    session::TokenRegistry& registry() { return state.get<session::TokenRegistry>(); }
};

}  // namespace

TEST(RefreshSession, RecordsEveryReplacementInTheRegistry) {
    Harness h;
    auto r = h.refresh("t0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["kind"], "Success");
    EXPECT_EQ((*r)["data"]["accessToken"], "t1");
    EXPECT_EQ((*r)["data"]["uuid"], "u");
    EXPECT_EQ(h.registry().resolve_current_token("t0"), "t1");
    // i runs from 1 to 256, which together with the first call makes 257 refreshes, one more than
    // the registry keeps.
    for (int i = 1; i < 257; ++i) ASSERT_TRUE(h.refresh("t" + std::to_string(i)));
    // 257 replacements: the oldest has been pushed out, the rest lead to the newest.
    EXPECT_EQ(h.registry().resolve_current_token("t0"), "t0");
    // t1 was replaced by t2 long ago, yet it resolves to t257: an old token leads to the end of
    // the chain, not just to its direct successor. A token that is not known, like t0 by now,
    // resolves to itself.
    EXPECT_EQ(h.registry().resolve_current_token("t1"), "t257");
    EXPECT_EQ(h.registry().resolve_current_token("t256"), "t257");
    EXPECT_EQ(h.registry().alias_count(), 256u);
    EXPECT_EQ(h.registry().in_flight_count("t5"), 0u);
}

TEST(RefreshSession, WaitersSeeTheRefreshInFlight) {
    Harness h;
    {
        // Set before the call starts, so that the handler is sure to stop and keep the refresh
        // open.
        std::lock_guard lk(h.m);
        h.hold = true;
    }
    std::thread call([&] { EXPECT_TRUE(h.refresh("t7")); });
    {
        std::unique_lock lk(h.m);
        // Once the request has reached the server the refresh is certainly under way, so the
        // in-flight mark can be checked without a race.
        h.cv.wait(lk, [&] { return h.counter == 1; });
    }
    EXPECT_EQ(h.registry().in_flight_count("t7"), 1u);
    // The main thread is about to block until the refresh ends, so another thread has to let the
    // server answer. The delay gives the wait time to begin; otherwise the refresh could finish
    // first and nothing would be waited for.
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lk(h.m);
        h.hold = false;
        h.cv.notify_all();
    });
    // Returns the replacement token itself, so a waiter needs no lookup of its own afterwards.
    EXPECT_EQ(h.registry().await_token_replacement("t7"), "t8");
    call.join();
    release.join();
    EXPECT_EQ(h.registry().in_flight_count("t7"), 0u);
}

TEST(RefreshSession, AnswersWithoutAReplacementRecordNothing) {
    Harness h;
    struct Case {
        int status;
        std::string body;
        std::string ok_kind, err;
    } cases[] = {
        {200, R"({"accessToken":"t3","clientToken":"c"})", "Success", ""},  // the same token back
        {200, "{}", "", "Битая сессия: в ответе нет accessToken"},
        {200, "[", "", "Битая сессия: "},
        {401, "", "", "Сервер авторизации недоступен: HTTP 401"},
        {403, R"({"error":"  "})", "", "Сервер авторизации недоступен: HTTP 403"},
        {500, "{}", "", "Сервер авторизации недоступен: HTTP 500"},
    };
    // All rows share one registry, so a single alias or in-flight mark left by any row would also
    // show in the rows after it. The mark has to be cleared on failure as well as on success.
    for (const auto& c : cases) {
        // Captures the row by reference, which holds because respond is replaced before each
        // request and no request follows the loop.
        h.respond = [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(c.body, "application/json");
        };
        auto r = h.refresh("t3");
        if (c.err.empty()) {
            ASSERT_TRUE(r) << c.body;
            EXPECT_EQ((*r)["kind"], c.ok_kind);
            // The answer carries no selectedProfile, and a missing profile is a success with a
            // null uuid, not an error.
            EXPECT_TRUE((*r)["data"]["uuid"].is_null());
        } else {
            ASSERT_FALSE(r) << c.body;
            // Only the beginning is compared, which leaves room for further detail after the fixed
            // text, as in the row with the broken JSON.
            EXPECT_TRUE(r.error().starts_with(c.err)) << r.error();
        }
        EXPECT_EQ(h.registry().alias_count(), 0u) << c.body;
        EXPECT_EQ(h.registry().in_flight_count("t3"), 0u) << c.body;
    }
    // Blank tokens: nothing sent.
    int before = h.counter;
    json args = {{"accessToken", " "}, {"clientToken", "c"}};
    auto r = account::refresh_session(Args(args, "refresh_session"), h.ctx);
    // Blank tokens give a successful result of kind "Error", unlike the failed results above, so
    // callers have to look at the kind too.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ojson::parse(R"({"kind":"Error","data":{"message":"Пустые токены"}})"));
    EXPECT_EQ(h.counter, before);
}

TEST(RefreshSession, RejectionReport) {
    // errorMessage is preferred over error, and the cause decides the code. The claimed name is
    // passed on with its blanks as it is.
    auto report = account::refresh_rejection_report(
        401, R"({"error":"e","errorMessage":"Токен отозван","cause":"EmailNotVerified"})", "  Steve ");
    EXPECT_EQ(
        jsonx::compact(report),
        fmt::format(
            R"({{"claimedUsername":"  Steve ","code":"EMAIL_NOT_VERIFIED","detail":null,"launcherVersion":"{}","message":"HTTP 401: Токен отозван","os":"linux","phase":null,"serverSlug":null,"stage":"AUTH"}})",
            kAppVersion));
    // A body that is not JSON leaves the text after the status empty and the code general. A name
    // of blanks only becomes null instead of being passed on.
    report = account::refresh_rejection_report(403, "not json", " ");
    EXPECT_EQ(report["code"], "REFRESH_REJECTED");
    EXPECT_EQ(report["message"], "HTTP 403: ");
    EXPECT_TRUE(report["claimedUsername"].is_null());
    EXPECT_EQ(account::refresh_rejection_report(401, R"({"error":"Bad"})", std::nullopt)["message"],
              "HTTP 401: Bad");
    // The text for the user depends on the cause here; the server's own error text does not appear
    // in it.
    EXPECT_EQ(account::refresh_rejection_message(R"({"error":"e","cause":"EmailNotVerified"})"),
              "Почта аккаунта больше не подтверждена — войди заново");
    EXPECT_EQ(account::refresh_rejection_message(R"({"error":"e","cause":"Other"})"), "Сессия истекла");
}
