/*
 * Runs command-shell as a child process against a loopback HTTP server and checks how it resends a
 * verification mail and changes an unverified address. Each test passes the server's address in an
 * environment variable, sends commands through the shell and compares the JSON answers, then looks
 * at the requests the server recorded and the lines the shell logged. The scripted answer sits in
 * plain fields that a test sets between calls, which works because a call waits for its answer
 * before the test goes on.
 */
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// One scripted answer for every request to the recovery endpoint.
struct Recovery {
    LoopbackServer server;
    int status = 204;
    std::string body;
    std::string retry_after;  // empty: no header
    std::mutex m;
    std::vector<SeenRequest> seen;  // recorded before answering, so a caller that got its answer sees it
    // Returns a copy made under the lock, so a test can walk the list while the server's threads
    // may still append to it.
    std::vector<SeenRequest> requests() {
        std::lock_guard lk(m);
        return seen;
    }
    Recovery() {
        // The lambda keeps a pointer to this object, so the fixture must not be copied or moved.
        // The answer fields are read without the lock: change them only while no request is under
        // way.
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(m);
                seen.push_back({req.method, req.path, req.body, req.headers, req.params});
            }
            res.status = status;
            if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
            // A client that followed this redirect would end at the 200 below and could not report
            // HTTP 302, as the table expects.
            if (status == 302) res.set_header("Location", "/elsewhere");
            res.set_content(body, "application/json");
        };
        server.server().Post("/api/v2/auth/unverified/resend", answer);
        server.server().Post("/api/v2/auth/unverified/change-email", answer);
        server.server().Get("/elsewhere",
                            [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        server.start();
    }
};

// Without a delay the answer still carries retryAfterSec, as JSON null, so the comparison fails if
// the key is missing.
json rejected(const std::string& message, json retry = nullptr) {
    return {{"kind", "Rejected"}, {"data", {{"message", message}, {"retryAfterSec", retry}}}};
}

}  // namespace

TEST(UnverifiedEmailShell, RequestsAndAnswers) {
    TempHome home;
    Recovery b;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = b.server.url() + "//";  // trailing '/' are dropped
    ShellProcess shell(env);

    b.status = 204;
    // Not JSON on purpose: a 204 must give Sent without the body being parsed.
    b.body = "anything";
    EXPECT_EQ(shell.call("unverified_email_resend", {{"recoveryToken", " rt "}})["ok"],
              (json{{"kind", "Sent"}}));
    EXPECT_EQ(shell.call("unverified_email_change",
                         {{"recoveryToken", "rt"}, {"email", "  new@example.org \t"}})["ok"],
              (json{{"kind", "Sent"}}));
    auto seen = b.requests();
    // Stops the test here if a request is missing, since the lines below index both entries.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/v2/auth/unverified/resend");
    // The token goes out with its spaces, while the address below is trimmed at both ends.
    EXPECT_EQ(seen[0].body, R"({"recoveryToken":" rt "})");
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(seen[1].path, "/api/v2/auth/unverified/change-email");
    EXPECT_EQ(seen[1].body, R"({"email":"new@example.org","recoveryToken":"rt"})");

    // Each row holds the whole reply except its id. Retry-After counts only as a non-negative
    // number of seconds that fits: "  +30  " gives 30, while a date, -1 and a twenty-digit number,
    // too big for 64 bits, all give null.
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
        b.status = c.status;
        b.body = c.body;
        b.retry_after = c.retry_after;
        json got = shell.call("unverified_email_resend", {{"recoveryToken", "rt"}});
        // The id belongs to the single call; without it the rest must match exactly, so an
        // unexpected extra key also fails.
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.status << " " << c.retry_after;
    }
    for (const auto& r : b.requests()) EXPECT_NE(r.path, "/elsewhere");
    // The shell is ended before its stderr and log file are read, so the lines of all calls are
    // there.
    EXPECT_EQ(shell.finish(), 0);
    std::string err = shell.stderr_text();
    EXPECT_NE(
        err.find("[email-recovery] resend: HTTP 503 -> ошибка: Сервер временно недоступен, попробуйте позже"),
        std::string::npos)
        << err;
    EXPECT_NE(
        err.find("[email-recovery] resend: HTTP 429 -> Rejected { message: \"Ждите\", retryAfterSec: 30 }"),
        std::string::npos);
    std::string log = read_text(home.data_dir() / "logs/launcher.log");
    EXPECT_NE(log.find("] [email-recovery] change-email: HTTP 204 -> Sent"), std::string::npos) << log;
}

TEST(UnverifiedEmailShell, BlankArgumentsSendNothing) {
    TempHome home;
    Recovery b;
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = b.server.url();
    ShellProcess shell(env);
    // The same answer a 401 gives, but here it is made without asking the server.
    json expired = {{"kind", "Expired"},
                    {"data", {{"message", "Ссылка истекла. Введите логин и пароль ещё раз"}}}};
    EXPECT_EQ(shell.call("unverified_email_resend", {{"recoveryToken", " \t "}})["ok"], expired);
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", ""}, {"email", "a@b"}})["ok"],
              expired);
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", "rt"}, {"email", "   "}})["ok"],
              rejected("Укажите новый адрес почты"));
    // A missing key is an error of the command itself, unlike a blank one, which gets a Rejected
    // answer.
    EXPECT_EQ(shell.call("unverified_email_change", {{"recoveryToken", "rt"}})["err"],
              "command unverified_email_change missing required key email");
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_TRUE(b.requests().empty());
}

TEST(UnverifiedEmailShell, NoBackend) {
    TempHome home;
    int port;
    {
        // Started only to obtain a port; the server is destroyed at the end of the block, leaving
        // nothing to listen there.
        LoopbackServer gone;
        port = gone.start();
    }
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env);
    // If the call unexpectedly succeeds, value() gives an empty string and the prefix check fails
    // instead of throwing.
    std::string err = shell.call("unverified_email_resend", {{"recoveryToken", "rt"}}).value("err", "");
    EXPECT_TRUE(err.starts_with("Нет связи с сервером: ")) << err;
    EXPECT_EQ(shell.finish(), 0);
    // The log line reports an HTTP status, and without a connection there is none.
    EXPECT_EQ(shell.stderr_text().find("[email-recovery]"), std::string::npos);
}
