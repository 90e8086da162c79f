/*
 * Builds the body of a launcher failure report and posts it to a loopback server. The body tests
 * check that the home folder is shortened to "~", secrets are masked, long text is cut and absent
 * fields are sent as null. Backend points the launcher at the local server through an environment
 * variable, so it has to exist before report_failure is called.
 */
#include "commands/game/failure_report.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/loopback_server.hpp"
#include "support/recording_sink.hpp"
#include "support/versions.hpp"

namespace corvesta::game {
namespace {

TEST(ScrubHomeDir, FormsCaseAndLimits) {
    std::optional<std::string> home = "/home/Steve";
    EXPECT_EQ(scrub_home_dir("at /HOME/steve/x and /home/Steve/y", home, 500), "at ~/x and ~/y");
    EXPECT_EQ(scrub_home_dir("  /abc/x ", std::string("/abc"), 500), "~/x");  // 4 bytes: replaced
    EXPECT_EQ(scrub_home_dir("/ab/x", std::string("/ab"), 500), "/ab/x");     // 3 bytes: never
    // A home folder written with single backslashes is also found with doubled ones, as JSON
    // prints it, and with forward slashes.
    EXPECT_EQ(scrub_home_dir(R"(C:\\Users\\Ann\\f and C:/Users/Ann/g)", std::string(R"(C:\Users\Ann)"), 500),
              "~\\\\f and ~/g");
    std::string s501(501, 'a'), s500(500, 'a');
    // The ellipsis counts towards the limit: 501 characters become 499 and "…", which makes 500.
    EXPECT_EQ(scrub_home_dir(s501, std::nullopt, 500), std::string(499, 'a') + "…");
    EXPECT_EQ(scrub_home_dir(s500, std::nullopt, 500), s500);
    std::string cyr;
    // Each "ж" takes two bytes, so the size check below proves that the limit counts characters
    // and that none is split.
    for (int i = 0; i < 4001; ++i) cyr += "ж";
    auto cut = scrub_home_dir(cyr, std::nullopt, 4000);
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(cut.size(), 3999u * 2 + std::string("…").size());
}

TEST(FailureReportBody, NullsVersionAndMasking) {
    // A message of blanks becomes null, and the unknown key "extra" is not passed on.
    auto r = read_failure_report(json::parse(R"({"stage":"GAME","code":"CLIENT_CRASHED","message":"   ",
        "detail":"Bearer abc\nat /home/u1/x renewed-game-token-9 end","extra":1})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(
        failure_report_body(*r, std::string("/home/u1"), mask_values({"renewed-game-token-9"})),
        R"({"stage":"GAME","code":"CLIENT_CRASHED","phase":null,"message":null,"detail":"Bearer ***\nat ~/x *** end","serverSlug":null,"claimedUsername":null,"launcherVersion":")" +
            test::built_version() + R"(","os":"linux"})");
    EXPECT_FALSE(read_failure_report(json::parse(R"({"stage":"A"})")));
    EXPECT_FALSE(read_failure_report(json::parse(R"({"stage":"A","code":"B","phase":3})")));
}

// The address is known once the server has started, so the variable is set after that. The added
// "//" must be trimmed, or the path seen by the server would not match.
struct Backend {
    test::LoopbackServer srv;
    int status = 204;
    Backend() {
        srv.server().Post("/api/v1/launcher/failures",
                          [this](const httplib::Request&, httplib::Response& res) { res.status = status; });
        srv.start();
        ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", (srv.url() + "//").c_str(), 1);
    }
    // Keeps later tests in this process from calling a server that is gone.
    ~Backend() { ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL"); }
};

TEST(ReportFailure, AcceptedRefusedAndToken) {
    Backend b;
    AppState st;
    test::RecordingSink ev;
    test::QuietDesktop d;
    CommandContext ctx{st, ev, d};
    json args = {{"report", {{"stage", "GAME"}, {"code", "X"}}}, {"accessToken", "  tok  "}};
    EXPECT_EQ(*report_failure(Args(args, "report_failure"), ctx), nullptr);
    // A blank token counts as none, so this request is sent without an Authorization header.
    args["accessToken"] = "   ";
    EXPECT_TRUE(report_failure(Args(args, "report_failure"), ctx));
    b.status = 500;
    EXPECT_EQ(report_failure(Args(args, "report_failure"), ctx).error(), "отчёт не принят");
    auto seen = b.srv.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/v1/launcher/failures");
    EXPECT_EQ(seen[0].headers.find("Authorization")->second, "Bearer tok");
    EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
    EXPECT_EQ(seen[1].headers.count("Authorization"), 0u);
    EXPECT_EQ(json::parse(seen[0].body)["claimedUsername"], nullptr);
}

}  // namespace
}  // namespace corvesta::game
