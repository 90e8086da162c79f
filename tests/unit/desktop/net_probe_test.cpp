/*
 * Pins the JSON text of a network probe result, key order included, and how status codes become
 * the two flags.
 */
#include <gtest/gtest.h>

#include "commands/desktop/net_probe.hpp"

using namespace corvesta;

TEST(Backend, ProbeResultKeepsItsKeyOrder) {
    desktop::NetProbeResult r;
    r.api_url = "https://b.test";
    r.api = {12, 401, std::nullopt};
    r.cdn_url = "https://c.test";
    r.cdn.failure = http::ErrorKind::Connect;
    EXPECT_EQ(desktop::to_ojson(r).dump(),
              R"({"apiUrl":"https://b.test","apiRttMs":12,"apiStatus":401,"apiOk":false,)"
              R"("cdnUrl":"https://c.test","cdnRttMs":null,"cdnStatus":null,"cdnReachable":false,)"
              R"("apiFailure":null,"cdnFailure":"refused"})");
    // A 500 still proves the CDN reachable, whereas the API's 401 above was not ok and 204 is.
    r.api.status = 204;
    r.cdn = {0, 500, std::nullopt};
    auto o = desktop::to_ojson(r);
    EXPECT_EQ(o["apiOk"], true);
    EXPECT_EQ(o["cdnReachable"], true);
}
