/*
 * Checks the JSON body of a B1 health report and the request that carries it. The first test
 * compares the body text directly. The second runs a loopback server, points the backend address
 * at it through the environment, and inspects the target and headers of what arrives.
 */
#include "commands/menu_engine/health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/loopback_server.hpp"

namespace corvesta::menu_engine {
namespace {

TEST(B1HealthBody, HostOnlyWhenPresent) {
    B1HealthReport r{
        std::nullopt, std::nullopt, "1.0", "1.20.1-forge", "linux", "x64", {{"expected", "flag_passed", 5}}};
    EXPECT_EQ(
        b1_health_body(r),
        R"({"client":null,"packBuild":"1.0","line":"1.20.1-forge","spec":{"os":"linux","arch":"x64"},"events":[{"kind":"expected","code":"flag_passed","at":5}]})");
    // A missing client is written as null, while a missing host drops its key; once set, host
    // follows client.
    r.host = "cef-1";
    r.client = "cvcoreclient.jar";
    EXPECT_NE(b1_health_body(r).find(R"("client":"cvcoreclient.jar","host":"cef-1",)"), std::string::npos);
}

TEST(B1Health, PostsToTheServersAddress) {
    test::LoopbackServer srv;
    std::mutex m;
    std::vector<std::string> targets;
    srv.server().Post(R"(/api/v2/servers/(.*)/client/b1-health)",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard lk(m);
                          // The raw target is kept because httplib decodes the path, which would
                          // hide the %20 checked below.
                          targets.push_back(req.target);
                          res.status = 503;
                      });
    srv.start();
    ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", srv.url().c_str(), 1);
    AppState st;
    send_b1_health(st, "my slug", B1HealthReport{}, " ");
    // A token of blanks counts as none, so the first post has no Authorization header; " t " is
    // trimmed to "t".
    send_b1_health(st, "a", B1HealthReport{}, " t ");
    ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
    // The server records a request only after its answer has gone out.
    auto seen = srv.requests();
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = srv.requests();
    }
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/api/v2/servers/my%20slug/client/b1-health");
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(seen[1].headers.find("Authorization")->second, "Bearer t");
}

}  // namespace
}  // namespace corvesta::menu_engine
