/*
 * Drives the two recovery commands for an unverified email, resend and change-email, through a
 * real shell process against a scripted fake backend. A test scripts the reply for both routes,
 * calls a command, then checks the JSON answer, the requests the backend recorded and the log
 * lines. Refusals the player can act on come back under "ok" with a kind, while server trouble,
 * unexpected statuses and connection failures come back under "err". Log checks follow finish(),
 * when the shell's output is complete.
 */
#include <gtest/gtest.h>

#include "fakenet/fakenet.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

constexpr const char* kResend = "/api/v2/auth/unverified/resend";
constexpr const char* kChange = "/api/v2/auth/unverified/change-email";

// The same scripted answer on both recovery routes.
void answer(corvesta::fakenet::Server& api, int status, const std::string& body,
            const std::string& retry_after = "") {
    auto r = corvesta::fakenet::Reply::text(body, status, "application/json");
    if (!retry_after.empty()) r.headers.emplace_back("Retry-After", retry_after);
    // The redirect points to a route whose hits are counted, so following it would be noticed.
    if (status == 302) r.headers.emplace_back("Location", "/elsewhere");
    api.reply("POST", kResend, r);
    api.reply("POST", kChange, r);
}

// The expected Rejected answer. Without a usable delay, retryAfterSec is still present and holds
// null.
json rejected(const std::string& message, json retry = nullptr) {
    return {{"kind", "Rejected"}, {"data", {{"message", message}, {"retryAfterSec", retry}}}};
}

}  // namespace

TEST(UnverifiedEmailShell, RequestsAndAnswers) {
    TempHome home;
    corvesta::fakenet::Server api;
    // The redirect target answers 200, so a client that followed it would see success instead of
    // the expected error.
    api.reply("GET", "/elsewhere", corvesta::fakenet::Reply::status_only(200));
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin() + "//";  // trailing '/' are dropped
    ShellProcess shell(env);

    // A 204 means Sent whatever the body holds.
    answer(api, 204, "anything");
    // The recovery token is sent with its blanks intact, while the new address in the next call is
    // trimmed.
    EXPECT_EQ(shell.call("unverified_email_resend", {{"recoveryToken", " rt "}})["ok"],
              (json{{"kind", "Sent"}}));
    EXPECT_EQ(shell.call("unverified_email_change",
                         {{"recoveryToken", "rt"}, {"email", "  new@example.org \t"}})["ok"],
              (json{{"kind", "Sent"}}));
    auto seen = api.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/v2/auth/unverified/resend");
    EXPECT_EQ(seen[0].body, R"({"recoveryToken":" rt "})");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_EQ(seen[1].path, "/api/v2/auth/unverified/change-email");
    EXPECT_EQ(seen[1].body, R"({"email":"new@example.org","recoveryToken":"rt"})");

    // Retry-After counts only as a whole number of seconds: "  +30  " gives 30, while a date, -1,
    // an empty value and a 20-digit number too large for 64 bits give null. The server's error
    // text replaces the default message when there is one.
    struct Case {
        int status;
        std::string body, retry_after;
        json answer;
    } cases[] = {
        {429, "", "30", {{"ok", rejected("Слишком много попыток. Попробуйте позже", 30)}}},
        {429, R"({"error":"Ждите"})", "  +30  ", {{"ok", rejected("Ждите", 30)}}},
        {429,
         "",
         "Wed, 21 Oct 2015 07:28:00 GMT",
         {{"ok", rejected("Слишком много попыток. Попробуйте позже")}}},
        {429, "", "-1", {{"ok", rejected("Слишком много попыток. Попробуйте позже")}}},
        {429, "", "99999999999999999999", {{"ok", rejected("Слишком много попыток. Попробуйте позже")}}},
        {429, "", "", {{"ok", rejected("Слишком много попыток. Попробуйте позже")}}},
        {401,
         "",
         "",
         {{"ok",
           {{"kind", "Expired"},
            {"data", {{"message", "Ссылка истекла. Введите логин и пароль ещё раз"}}}}}}},
        {409,
         R"({"code":"EMAIL_ALREADY_VERIFIED"})",
         "",
         {{"ok", {{"kind", "AlreadyVerified"}, {"data", {{"message", ""}}}}}}},
        {503, "", "", {{"err", "Сервер временно недоступен, попробуйте позже"}}},
        {302, "", "", {{"err", "Сервер ответил HTTP 302"}}},
        {404, "", "", {{"err", "Сервер ответил HTTP 404"}}},
    };
    for (const auto& c : cases) {
        answer(api, c.status, c.body, c.retry_after);
        json got = shell.call("unverified_email_resend", {{"recoveryToken", "rt"}});
        // The id belongs to the individual call. Without it the whole reply can be compared, so an
        // unexpected extra member also fails the row.
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.status << " " << c.retry_after;
    }
    // The 302 row must end in an error without the redirect being followed.
    EXPECT_EQ(api.count("/elsewhere"), 0u);
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    EXPECT_NE(
        err.find("[email-recovery] resend: HTTP 503 -> ошибка: Сервер временно недоступен, попробуйте позже"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find("[email-recovery] resend: HTTP 429 -> Rejected { message: \"Ждите\", retryAfterSec: 30 }"),
        std::string::npos);
    // The log file puts a bracketed prefix before the tag. The line sought comes from the
    // successful change at the start of the test.
    std::string log = read_text(home.data_dir() / "logs/launcher.log");
    EXPECT_NE(log.find("] [email-recovery] change-email: HTTP 204 -> Sent"), std::string::npos) << log;
}

TEST(UnverifiedEmailShell, BlankArgumentsSendNothing) {
    TempHome home;
    corvesta::fakenet::Server api;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    ShellProcess shell(env);
    // A blank token is answered locally with the same result as a 401 from the server, so the
    // player is sent back to sign in either way.
    json expired = {{"kind", "Expired"},
                    {"data", {{"message", "Ссылка истекла. Введите логин и пароль ещё раз"}}}};
    EXPECT_EQ(shell.call("unverified_email_resend", {{"recoveryToken", " \t "}})["ok"], expired);
    // The address is filled in here, so the empty token alone decides the answer.
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", ""}, {"email", "a@b"}})["ok"],
              expired);
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", "rt"}, {"email", "   "}})["ok"],
              rejected("Укажите новый адрес почты"));
    // A missing key rejects the command itself, unlike a blank address, which gets a Rejected
    // answer with a hint.
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", "rt"}})["err"],
              "command unverified_email_change missing required key email");
    EXPECT_EQ(shell.finish(), 0);
    // Checked after the shell has exited, so a late request would be seen too.
    EXPECT_TRUE(api.requests().empty());
}

TEST(UnverifiedEmailShell, NoBackend) {
    TempHome home;
    int port;
    {
        LoopbackServer gone;
        // The server is destroyed at the end of this block, which leaves a port number with no
        // listener behind it.
        port = gone.start();
    }
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env);
    // Falls back to an empty string if there is no error, so the check below fails with a readable
    // message instead of an exception.
    std::string err = shell.call("unverified_email_resend", {{"recoveryToken", "rt"}}).value("err", "");
    EXPECT_TRUE(err.starts_with("Нет связи с сервером: ")) << err;
    EXPECT_EQ(shell.finish(), 0);
    // The recovery log line reports an HTTP status, and here there was none, so the tag must not
    // appear.
    EXPECT_EQ(shell.stderr_text().find("[email-recovery]"), std::string::npos);
}
