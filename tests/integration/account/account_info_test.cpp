/*
 * Runs the account commands through a real shell process against a fake backend. For each table
 * row the backend is given a canned reply, the shell is called with a token, and the test compares
 * both the shell's answer and the HTTP request the backend recorded. A second test points the
 * shell at a port whose server has gone and expects a network error.
 */
#include <gtest/gtest.h>

#include "fakenet/fakenet.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

TEST(MeShell, RequestsCarryTheTokenAndAnswersAreRead) {
    TempHome home;
    corvesta::fakenet::Server api;
    auto env = home.env();
    // The extra slashes must be trimmed by the launcher: the recorded targets below are compared
    // with paths that start with a single slash.
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin() + "//";
    ShellProcess shell(env);
    // Each row holds a command, the request it must cause, the canned reply and the expected
    // answer. Rows cover absent optional fields, which come back as null or an empty list, missing
    // required fields, wrong types and error statuses, including 499, which has no standard reason
    // phrase.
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
        // Rows share paths, so each sets its reply right before its call.
        api.reply(c.method, c.path, corvesta::fakenet::Reply::text(c.body, c.status, "application/json"));
        json got = shell.call(c.cmd, {{"accessToken", "tok-1"}});
        // The id differs from call to call and is not part of the expected answer.
        got.erase("id");
        EXPECT_EQ(got, c.answer) << c.cmd << " " << c.body;
        auto seen = api.requests();
        ASSERT_FALSE(seen.empty());
        // Calls run one at a time, so the last recorded request belongs to this row.
        const auto& r = seen.back();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.path);
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
        // The POST repeats the token in its body; the GETs send none.
        EXPECT_EQ(r.body, c.method == "POST" ? R"({"accessToken":"tok-1"})" : "");
    }
    // A missing token and one of the wrong type are told apart by their errors.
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
        // Only the port number outlives this block, so the shell is given an address whose server
        // object is already destroyed.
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
