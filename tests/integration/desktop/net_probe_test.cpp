// net_probe and get_backend_url through the command shell, against the loopback fake network.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/backend.hpp"
#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;
using fakenet::Reply;

namespace {

const std::string kCatalog = "/api/v2/servers/catalog";
const std::string kCdnProbe = "/site/health/cdn-probe.txt";

// A loopback port with nothing listening on it.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct Shell {
    TempHome home;
    std::unique_ptr<ShellProcess> sh;
    Shell(std::optional<std::string> backend, std::vector<std::string> args) {
        auto env = home.env();
        if (backend) env["CORVESTA_LAUNCHER_BACKEND_URL"] = *backend;
        auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
        args.insert(args.begin(), {"--trust-anchors", ca.string()});
        sh = std::make_unique<ShellProcess>(env, args);
    }
};

}  // namespace

TEST(NetProbe, MeasuresBackendAndCdn) {
    fakenet::Server api;
    api.reply("GET", kCatalog, Reply::json({{"servers", json::array()}}));
    // Downloads try the second origin first: that is the one measured. The first origin serves
    // the probe file, so a probe sent there would show as 200.
    fakenet::Cdn tried_first(fakenet::Tls);  // has no probe file: answers 404
    fakenet::Cdn other(fakenet::Tls);
    other.reply("GET", kCdnProbe, Reply::text("ok"));
    Shell s(api.origin() + "//", {"--connect-to", tried_first.connect_to(fakenet::secondary_cdn_host()),
                                  "--connect-to", other.connect_to(fakenet::primary_cdn_host())});
    json r = s.sh->call("net_probe", json::object(), std::chrono::seconds(40))["ok"];
    EXPECT_EQ(r["apiUrl"], api.origin());
    EXPECT_EQ(r["apiStatus"], 200);
    EXPECT_EQ(r["apiOk"], true);
    EXPECT_TRUE(r["apiRttMs"].is_number_unsigned());
    EXPECT_EQ(r["cdnUrl"], cdn::secondary_origin());
    EXPECT_EQ(r["cdnUrl"], cdn::mirror_origins().front());
    EXPECT_EQ(r["cdnStatus"], 404);
    EXPECT_EQ(r["cdnReachable"], true);
    EXPECT_TRUE(r["cdnRttMs"].is_number_unsigned());
    EXPECT_EQ(r["apiFailure"], nullptr);
    EXPECT_EQ(r["cdnFailure"], nullptr);
    EXPECT_EQ(r.size(), 10u);
    ASSERT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].target, kCatalog);
    ASSERT_EQ(tried_first.requests().size(), 1u);
    EXPECT_EQ(tried_first.requests()[0].target, kCdnProbe);
    EXPECT_EQ(tried_first.requests()[0].header("Host"), fakenet::secondary_cdn_host());
    EXPECT_TRUE(other.requests().empty());
    for (const auto* srv : {static_cast<fakenet::Server*>(&api), static_cast<fakenet::Server*>(&tried_first)})
        for (const auto& seen : srv->requests()) {
            EXPECT_FALSE(seen.has_header("User-Agent"));
            EXPECT_FALSE(seen.has_header("Authorization"));
        }
    EXPECT_EQ(s.sh->finish(), 0);
}

TEST(NetProbe, StatusesAndUnreachableEndpoints) {
    fakenet::Server api(fakenet::Tls);
    api.reply("GET", kCatalog, Reply::json({{"error", "Unauthorized"}}, 401));
    int dead = closed_port();
    auto to_dead = [&](const std::string& host) { return host + ":443:127.0.0.1:" + std::to_string(dead); };
    Shell s(api.origin(), {"--connect-to", to_dead(fakenet::secondary_cdn_host()), "--connect-to",
                           to_dead(fakenet::primary_cdn_host())});
    json r = s.sh->call("net_probe", json::object(), std::chrono::seconds(40))["ok"];
    EXPECT_EQ(r["apiStatus"], 401);
    EXPECT_EQ(r["apiOk"], false);
    EXPECT_TRUE(r["apiRttMs"].is_number_unsigned());
    EXPECT_EQ(r["cdnStatus"], nullptr);
    EXPECT_EQ(r["cdnRttMs"], nullptr);
    EXPECT_EQ(r["cdnReachable"], false);
    EXPECT_EQ(r["apiFailure"], nullptr);  // an error status is an answer
    EXPECT_EQ(r["cdnFailure"], "refused");
    EXPECT_EQ(s.sh->finish(), 0);

    // Nothing answers at all: every measurement is empty and the command still answers.
    Shell none("http://127.0.0.1:" + std::to_string(dead) + "/",
               {"--connect-to", to_dead(fakenet::secondary_cdn_host()), "--connect-to",
                to_dead(fakenet::primary_cdn_host())});
    r = none.sh->call("net_probe", json::object(), std::chrono::seconds(40))["ok"];
    EXPECT_EQ(r, (json{{"apiUrl", "http://127.0.0.1:" + std::to_string(dead)},
                       {"apiRttMs", nullptr},
                       {"apiStatus", nullptr},
                       {"apiOk", false},
                       {"cdnUrl", cdn::secondary_origin()},
                       {"cdnRttMs", nullptr},
                       {"cdnStatus", nullptr},
                       {"cdnReachable", false},
                       {"apiFailure", "refused"},
                       {"cdnFailure", "refused"}}));
    EXPECT_EQ(none.sh->finish(), 0);
}

// Peers that take the connection and never answer: the probe's limit ends both measurements and
// the command still answers. The shell's seam shortens the limit (12 s in the launcher, which the
// client-kind table holds) so the black hole is left at once; without the limit the call would
// wait for the peers for ever.
TEST(NetProbe, SilentPeersAreCutOffByTheLimit) {
    fakenet::BlackHole hole;
    Shell s(hole.origin(),
            {"--probe-limit", "300", "--connect-to", hole.connect_to(fakenet::secondary_cdn_host()),
             "--connect-to", hole.connect_to(fakenet::primary_cdn_host())});
    json r = s.sh->call("net_probe", json::object(), std::chrono::seconds(60))["ok"];
    EXPECT_EQ(r["apiStatus"], nullptr);
    EXPECT_EQ(r["apiRttMs"], nullptr);
    EXPECT_EQ(r["apiOk"], false);
    EXPECT_EQ(r["cdnStatus"], nullptr);
    EXPECT_EQ(r["cdnReachable"], false);
    // A peer that took the connection and said nothing timed out; it did not refuse.
    EXPECT_EQ(r["apiFailure"], "timeout");
    EXPECT_EQ(r["cdnFailure"], "timeout");
    EXPECT_EQ(s.sh->finish(), 0);
}

TEST(BackendUrl, AnswersTheOriginUntrimmed) {
    struct Case {
        std::optional<std::string> env;
        std::string answer;
    } cases[] = {
        {std::nullopt, builtin_backend_origin()},
        {"https://b.example.test/", "https://b.example.test/"},
        {"http://127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://b.example.test/", builtin_backend_origin()},
    };
    for (const auto& c : cases) {
        Shell s(c.env, {});
        EXPECT_EQ(s.sh->call("get_backend_url")["ok"], c.answer) << c.env.value_or("(unset)");
        EXPECT_EQ(s.sh->finish(), 0);
        if (c.env && c.answer != *c.env) {
            EXPECT_NE(s.sh->stderr_text().find("[config] CORVESTA_LAUNCHER_BACKEND_URL не принят"),
                      std::string::npos);
        }
    }
}
