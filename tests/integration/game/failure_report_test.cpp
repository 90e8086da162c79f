// report_failure through command-shell, against fakenet.
#include <gtest/gtest.h>

#include "fakenet/fakenet.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"

using namespace corvesta;
using namespace corvesta::test;

TEST(ReportFailureCommand, ReachesTheBackendMaskedAndScrubbed) {
    fakenet::Server api;
    // The replies are scripted in order: the first report meets 204 and succeeds, the second meets
    // 404 and must come back as an error.
    api.script("POST", "/api/v1/launcher/failures",
               {fakenet::Reply::status_only(204), fakenet::Reply::status_only(404)});
    TempHome home;
    auto env = home.env();
    // The trailing slash must not reach the request path, which is looked up below without a
    // doubled slash.
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin() + "/";
    ShellProcess shell(env);
    // Holds three things the sent body must not carry: a token given as an option, a token in a
    // system property, and the player's home path, which becomes `~`.
    std::string detail = "JVM завершилась\nargs: --accessToken eyJ.secret -Dcorvesta.session.token=abc\n" +
                         (home.home() / ".minecraft").string();
    json report = {
        {"stage", "GAME"}, {"code", "CLIENT_CRASHED"}, {"detail", detail}, {"serverSlug", "alpha"}};
    // The token is padded on purpose: the header below must read `Bearer tok`.
    EXPECT_EQ(shell.call("report_failure", {{"report", report}, {"accessToken", " tok "}})["ok"], nullptr);
    EXPECT_EQ(shell.call("report_failure", {{"report", report}})["err"], "отчёт не принят");
    // Refused while the arguments are read, so the backend sees two requests for three calls.
    EXPECT_EQ(shell.call("report_failure", {{"report", {{"stage", "GAME"}}}})["err"],
              "invalid args `report` for command `report_failure`: missing field `code`");

    auto seen = api.requests_to("/api/v1/launcher/failures");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_FALSE(seen[1].has_header("Authorization"));
    // Compared as text, so key order and explicit nulls for absent fields count.
    EXPECT_EQ(
        seen[0].body,
        R"({"stage":"GAME","code":"CLIENT_CRASHED","phase":null,"message":null,"detail":"JVM завершилась\nargs: --accessToken *** -Dcorvesta.session.token=***\n~/.minecraft","serverSlug":"alpha","claimedUsername":null,"launcherVersion":")" +
            built_version() + R"(","os":"linux"})");
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(read_text(home.data_dir() / "logs/launcher.log")
                  .find("[failure-report] бэкенд не принял отчёт GAME/CLIENT_CRASHED: HTTP 404"),
              std::string::npos);
}
