/*
 * Runs the shell as a child process against a loopback account server and compares its JSON
 * answers with what that server was told to say. Each row scripts a status and body, sends one
 * command, then checks both ends: the answer the shell gave and the request the server recorded.
 * The order matters, since the script must be in place before the command goes out and the record
 * is read after the answer is back. The second test covers a backend that nobody listens on.
 */
#include <gtest/gtest.h>

#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// Answers every account route with the scripted status and body, recording requests first.
struct Account {
    LoopbackServer server;
    int status = 200;
    std::string body;
    std::mutex m;
    std::vector<SeenRequest> seen;
    Account() {
        // The lock covers just the record. The status and body are read outside it, so a test
        // changes them between commands, while no request is being answered.
        auto answer = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(m);
                seen.push_back({req.method, req.path, req.body, req.headers, req.params});
            }
            res.status = status;
            res.set_content(body, "application/json");
        };
        server.server().Post("/api/v1/launcher/user-by-token", answer);
        server.server().Get("/api/v1/launcher/me/privileges", answer);
        server.server().Get("/api/v1/launcher/me/playtime", answer);
        server.server().Get("/api/v1/launcher/me/achievements/summary", answer);
        server.start();
    }
    // Needs at least one recorded request, as back() on an empty vector is undefined. It answers a
    // copy, so the caller holds nothing that a later request could move.
    SeenRequest last() {
        std::lock_guard lk(m);
        return seen.back();
    }
};

}  // namespace

TEST(MeShell, RequestsCarryTheTokenAndAnswersAreRead) {
    TempHome home;
    Account b;
    auto env = home.env();
    // The extra slashes must not reach the request: the recorded paths below are compared whole
    // and begin with a single slash.
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = b.server.url() + "//";
    ShellProcess shell(env);
    struct Case {
        std::string cmd, method, path;
        int status;
        std::string body;
        json answer;
    } cases[] = {
        {"get_me",
         "POST",
         "/api/v1/launcher/user-by-token",
         200,
         R"({"user":{"username":"steve"}})",
         {{"ok", {{"username", "steve"}, {"balance", nullptr}}}}},
        {"get_me",
         "POST",
         "/api/v1/launcher/user-by-token",
         200,
         R"({"user":{"balance":2}})",
         {{"err", "parse: missing field `username`"}}},
        {"get_my_privileges",
         "GET",
         "/api/v1/launcher/me/privileges",
         200,
         "{}",
         {{"ok", {{"global", nullptr}, {"servers", json::array()}}}}},
        {"get_my_privileges",
         "GET",
         "/api/v1/launcher/me/privileges",
         200,
         R"({"global":{"slug":"a","level":3.0}})",
         {{"err", "parse: invalid type: floating point `3`, expected i32"}}},
        {"get_my_playtime",
         "GET",
         "/api/v1/launcher/me/playtime",
         200,
         R"({"totalMinutes":1,"totalHours":0})",
         {{"err", "parse: missing field `perServer`"}}},
        {"get_my_playtime",
         "GET",
         "/api/v1/launcher/me/playtime",
         200,
         R"("x")",
         {{"err", "parse: invalid type: string \"x\", expected struct PlaytimeSummary"}}},
        {"get_my_achievements_summary",
         "GET",
         "/api/v1/launcher/me/achievements/summary",
         200,
         R"({"unlocked":1,"total":2})",
         {{"ok", {{"unlocked", 1}, {"total", 2}}}}},
        {"get_my_achievements_summary",
         "GET",
         "/api/v1/launcher/me/achievements/summary",
         401,
         "{}",
         {{"err", "HTTP 401 Unauthorized"}}},
        {"get_my_playtime",
         "GET",
         "/api/v1/launcher/me/playtime",
         499,
         "",
         {{"err", "HTTP 499 <unknown status code>"}}},
    };
    for (const auto& c : cases) {
        b.status = c.status;
        b.body = c.body;
        json got = shell.call(c.cmd, {{"accessToken", "tok-1"}});
        // The id belongs to the call and not to the outcome, so it is dropped and the rest is
        // compared whole, which also catches unexpected extra keys.
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.cmd << " " << c.body;
        SeenRequest r = b.last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer tok-1");
        EXPECT_EQ(r.body, c.method == "POST" ? R"({"accessToken":"tok-1"})" : "");
    }
    // The server still holds 499 from the last row, so a request that went out would give an HTTP
    // error. These texts show that the arguments are refused first.
    EXPECT_EQ(shell.call("get_me", json::object())["err"], "command get_me missing required key accessToken");
    EXPECT_EQ(shell.call("get_my_playtime", {{"accessToken", 5}})["err"],
              "invalid args `accessToken` for command `get_my_playtime`: invalid type: integer `5`, expected "
              "a string");
    EXPECT_EQ(shell.finish(), 0);
}

TEST(MeShell, NoBackend) {
    TempHome home;
    int port;
    {
        // Started just to be given a port number, then destroyed at the end of the block so that
        // the shell is pointed at a port its server has left.
        LoopbackServer gone;
        port = gone.start();
    }
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = "http://127.0.0.1:" + std::to_string(port);
    ShellProcess shell(env);
    std::string err = shell.call("get_me", {{"accessToken", "t"}}).value("err", "");
    EXPECT_TRUE(err.starts_with("network: ")) << err;
    EXPECT_EQ(shell.finish(), 0);
}
