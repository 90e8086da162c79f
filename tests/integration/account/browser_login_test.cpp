/*
 * Tests signing in through the browser, with a fake backend for the start and exchange requests
 * and curl in the place of the browser. The launcher's start request carries a state, a loopback
 * port and a PKCE challenge; the tests read these back from the recorded request, call the
 * launcher's callback on that port, and then collect the outcome with browser_login_wait. Other
 * tests cover restarting, cancelling and refused starts. Recorded starts are indexed from 0 while
 * the backend numbers its answers from 1, so start_body(0) belongs to req-1.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <array>
#include <cstdio>

#include "core/app_config.hpp"
#include "fakenet/fakenet.hpp"
#include "support/independent_sha256.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStartPath = "/api/v1/yggdrasil/authserver/browser-login/start";
constexpr const char* kExchangePath = "/api/v1/yggdrasil/authserver/browser-login/exchange";

// A real HTTP client calling the launcher's callback.
std::string curl(const std::string& url) {
    // The -i option puts the status line first, which is what callers compare. A failed connection
    // yields an empty string, because errors are silenced. The single quotes keep the shell from
    // reading the & in the query as an operator.
    std::string cmd = "curl -s -i --max-time 30 '" + url + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// The lower-case hyphenated form of a version-4 UUID.
bool is_uuid4(const std::string& s) {
    // The size is checked first, so the fixed indexes are in range. Position 14 holds the version
    // digit and position 19 the variant, which must be 8, 9, a or b.
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos)
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Hyphens belong exactly at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12; every
        // other position must be a hex digit that is not upper-case.
        if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(s[i]))
            return false;
    }
    return true;
}

class BrowserLogin : public ::testing::Test {
  protected:
    void SetUp() override {
        api.on("POST", kStartPath, [this](const fakenet::Seen&) {
            // Numbering the answers lets a test tell which start it is looking at: the second one
            // yields req-2 and CODE-2.
            int n = ++starts;
            return fakenet::Reply::json({{"requestId", "req-" + std::to_string(n)},
                                         {"userCode", "CODE-" + std::to_string(n)},
                                         {"verificationUrl", "https://corvesta.net/device"},
                                         {"expiresInSec", 600},
                                         {"extra", true}});
        });
        api.on("POST", kExchangePath, [](const fakenet::Seen&) {
            return fakenet::Reply::json({{"accessToken", "at"},
                                         {"clientToken", "ct"},
                                         {"selectedProfile", {{"id", "uuid-1"}, {"name", "Steve"}}}});
        });
        env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    }

    // Throws if fewer than i + 1 starts were recorded.
    json start_body(size_t i) { return json::parse(api.requests_to(kStartPath).at(i).body); }

    // Acts as the browser's redirect after start i, using the port and state that start sent. A
    // non-empty override replaces the state, to imitate a callback from another login.
    std::string callback(size_t i, const std::string& state_override = "") {
        json b = start_body(i);
        std::string state = state_override.empty() ? b["state"].get<std::string>() : state_override;
        return curl("http://127.0.0.1:" + std::to_string(b["redirectPort"].get<int>()) +
                    "/callback?code=the-code&state=" + state);
    }

    TempHome home;
    fakenet::Server api;
    std::map<std::string, std::string> env;
    std::atomic<int> starts{0};
};

}  // namespace

TEST_F(BrowserLogin, StartWaitAndTheCallbackCompleteTheSignIn) {
    ShellProcess shell(env);
    // With no login started, a wait is an error but a cancel succeeds.
    EXPECT_EQ(shell.call("browser_login_wait")["err"], "Вход через браузер не запускался");
    EXPECT_TRUE(shell.call("browser_login_cancel")["ok"].is_null());

    json started = shell.call("browser_login_start");
    // Compares the whole object, so requestId and the unknown "extra" field must not reach the
    // caller.
    EXPECT_EQ(started["ok"], json({{"verificationUrl", "https://corvesta.net/device"},
                                   {"userCode", "CODE-1"},
                                   {"expiresInSec", 600}}))
        << started.dump();

    // The request: PKCE pair, state, port, launcher block, no authorisation.
    auto seen = api.requests_to(kStartPath);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    json b = json::parse(seen[0].body);
    EXPECT_TRUE(is_uuid4(b["state"])) << b["state"];
    // A SHA-256 digest is 256 bits, which takes 43 base64url characters of 6 bits without padding.
    EXPECT_EQ(b["codeChallenge"].get<std::string>().size(), 43u);
    EXPECT_EQ(b["clientToken"].get<std::string>().size(), 32u);
    EXPECT_EQ(b["launcher"]["platform"], "linux");
    EXPECT_EQ(b["launcher"]["version"], kAppVersion);
    for (const char* k :
         {"devicePublicKey", "deviceSignature", "hwid", "hwidComponents", "nonce", "signature"})
        EXPECT_TRUE(b["launcher"].contains(k)) << k;
    // Keys written in ascending order, compact.
    EXPECT_TRUE(seen[0].body.starts_with("{\"clientToken\":\"")) << seen[0].body;
    EXPECT_NE(seen[0].body.find("\",\"codeChallenge\":\""), std::string::npos);

    // A foreign state is refused and the login goes on; the right one completes it.
    EXPECT_TRUE(callback(0, "someone-else").starts_with("HTTP/1.1 400 "));
    EXPECT_TRUE(callback(0).starts_with("HTTP/1.1 200 OK\r\n"));
    // The callback arrived before this wait, so the login must have kept its result until asked.
    json done = shell.call("browser_login_wait");
    EXPECT_EQ(done["ok"]["kind"], "Success") << done.dump();
    EXPECT_EQ(done["ok"]["data"]["username"], "Steve");
    EXPECT_EQ(done["ok"]["data"]["accessToken"], "at");

    // The verifier sent in the exchange matches the challenge of the start.
    auto ex = api.requests_to(kExchangePath);
    ASSERT_EQ(ex.size(), 1u);
    json eb = json::parse(ex[0].body);
    std::string verifier = eb["codeVerifier"];
    // PKCE allows verifiers of 43 to 128 characters.
    EXPECT_EQ(verifier.size(), 72u);
    // Ties the two requests together: the challenge sent at the start must be the hash of the
    // verifier revealed only in the exchange.
    EXPECT_EQ(test::base64url_sha256(verifier), b["codeChallenge"]);
    EXPECT_EQ(eb["requestId"], "req-1");
    EXPECT_EQ(eb["code"], "the-code");

    // The wait emptied the slot.
    EXPECT_EQ(shell.call("browser_login_wait")["err"], "Вход через браузер не запускался");
    EXPECT_EQ(shell.finish(), 0);
    std::string log = shell.stderr_text();
    EXPECT_NE(log.find("[browser-login] заявка req-1 на порту " +
                       std::to_string(b["redirectPort"].get<int>()) + ", код CODE-1"),
              std::string::npos)
        << log;
}

TEST_F(BrowserLogin, ANewStartEndsTheRunningWaitAndASecondWaitIsRefused) {
    ShellProcess shell(env);
    ASSERT_TRUE(shell.call("browser_login_start")["ok"].is_object());
    int first_port = start_body(0)["redirectPort"];
    // The id is taken beforehand because send does not wait for the answer; it is collected
    // further down by this id.
    int wait_id = shell.next_id();
    shell.send({{"id", wait_id}, {"cmd", "browser_login_wait"}, {"args", json::object()}});
    // The receiver is taken by the first wait, so a second one is refused at once. The pause lets
    // the first wait's task start before the second is posted.
    std::this_thread::sleep_for(300ms);
    json second;
    // Tries until the refusal appears, with 20 ms between tries, so about 2 s of pauses at most.
    for (int i = 0; i < 100; ++i) {
        second = shell.call("browser_login_wait");
        if (second["err"] == "Ожидание подтверждения уже идёт") break;
        std::this_thread::sleep_for(20ms);
    }
    // Checked again after the loop, so running out of tries fails the test.
    EXPECT_EQ(second["err"], "Ожидание подтверждения уже идёт");

    json restarted = shell.call("browser_login_start");
    EXPECT_EQ(restarted["ok"]["userCode"], "CODE-2");
    // The displaced wait ends with an "ok" answer whose kind is "Error", not with "err" as a
    // refused command does.
    EXPECT_EQ(shell.wait_answer(wait_id, 30s)["ok"],
              json({{"kind", "Error"}, {"data", {{"message", "Вход отменён"}}}}));
    // A new port and state keep a late callback for the first login from completing the second.
    EXPECT_NE(start_body(1)["redirectPort"], first_port);
    EXPECT_NE(start_body(1)["state"], start_body(0)["state"]);
    // Empty output means curl got no HTTP response on the old port.
    EXPECT_EQ(curl("http://127.0.0.1:" + std::to_string(first_port) + "/callback?code=x&state=y"), "");

    // A callback completed before the wait is answered at once; the end of the first wait left
    // the second login in place.
    EXPECT_TRUE(callback(1).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(shell.call("browser_login_wait")["ok"]["kind"], "Success");

    // Cancel gives a parked login up: its port closes.
    ASSERT_TRUE(shell.call("browser_login_start")["ok"].is_object());
    EXPECT_TRUE(shell.call("browser_login_cancel")["ok"].is_null());
    // After a cancel the slot is empty, so the answer is the same as if no login had been started.
    EXPECT_EQ(shell.call("browser_login_wait")["err"], "Вход через браузер не запускался");
    EXPECT_EQ(shell.finish(), 0);
}

// Status 429 is split by its body: the error "LauncherOutdated" asks for an update, anything else
// reports too many attempts. The two 200 rows have malformed bodies, one lacking a required field
// and one repeating a field.
TEST_F(BrowserLogin, StartRefusals) {
    struct Case {
        int status;
        std::string body, err;
    } cases[] = {
        {429, R"({"error":"LauncherOutdated"})", "Лаунчер устарел — обновите его и попробуйте снова"},
        {429, "{}", "Слишком много попыток входа. Подождите минуту"},
        {503, "down", "Сервер входа временно недоступен"},
        {404, "", "Не удалось начать вход через браузер"},
        {200, R"({"requestId":"r","userCode":"c","verificationUrl":"u"})",
         "Битый ответ сервера: missing field `expiresInSec`"},
        {200, R"({"requestId":"r","requestId":"r","userCode":"c","verificationUrl":"u","expiresInSec":1})",
         "Битый ответ сервера: duplicate field `requestId`"},
    };
    ShellProcess shell(env);
    for (const auto& c : cases) {
        // Takes the place of the fixture's start handler for this row.
        api.reply("POST", kStartPath, fakenet::Reply::text(c.body, c.status, "application/json"));
        EXPECT_EQ(shell.call("browser_login_start")["err"], c.err) << c.body;
        // A failed start must leave no login behind to wait for.
        EXPECT_EQ(shell.call("browser_login_wait")["err"], "Вход через браузер не запускался");
    }
    EXPECT_EQ(shell.finish(), 0);
    // The user sees only a general message for the 503, while the log keeps the status and the
    // response body.
    EXPECT_NE(
        shell.stderr_text().find("[browser-login] заявка не создана: HTTP 503 Service Unavailable: down"),
        std::string::npos);
}
