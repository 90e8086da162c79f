// A launch whose GAME-token mint is refused for a token that the interface replaced meanwhile:
// one more mint with the replacement, and the game gets its broker. Through command-shell on the
// demo fake network with the test game.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/demo_network.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

const std::string kReplacement = "demo-access-token-2";

// The mint route: a mint with the first token is held until the test has renewed the token, then
// refused; any other token gets the GAME token. Every bearer is noted as it arrives.
struct HeldMint {
    std::mutex m;
    std::condition_variable cv;
    bool first_seen = false, renewed = false;
    std::vector<std::string> bearers;

    void release() {
        {
            std::lock_guard lk(m);
            renewed = true;
        }
        cv.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(m);
        return bearers;
    }
};

// Counts the lines of `text` equal to `line` once their time stamp is taken off.
size_t count_lines(const std::string& text, const std::string& line) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line || l.ends_with("] " + line)) ++n;
    return n;
}

}  // namespace

TEST(LaunchV2, MintRefusedForAReplacedTokenIsRetriedOnceWithTheReplacement) {
    DemoNetwork net;
    auto held = std::make_shared<HeldMint>();
    // Whatever happens below, a held mint does not keep the fake from stopping.
    struct Release {
        std::shared_ptr<HeldMint> h;
        ~Release() { h->release(); }
    } release_at_end{held};

    json game_token = json::parse(file_text(net.dir / "api/mint.json"));
    json session_record = json::parse(file_text(net.dir / "api/authenticate.json"));
    std::string first_token = session_record["accessToken"];
    net.api.on("POST", "/api/v1/yggdrasil/sessionserver/mint",
               [held, game_token, first_token](const fakenet::Seen& s) {
                   std::string bearer = s.header("Authorization");
                   std::unique_lock lk(held->m);
                   held->bearers.push_back(bearer);
                   if (bearer != "Bearer " + first_token) return fakenet::Reply::json(game_token);
                   held->first_seen = true;
                   held->cv.notify_all();
                   held->cv.wait_for(lk, 120s, [&] { return held->renewed; });
                   return fakenet::Reply::json({{"error", "ForbiddenOperationException"}}, 401);
               });
    json renewed = session_record;
    renewed["accessToken"] = kReplacement;
    net.api.reply("POST", "/api/v1/yggdrasil/authserver/refresh", fakenet::Reply::json(renewed));

    ShellProcess sh = net.shell("token|hang");
    json session = demo_sign_in(sh);
    ASSERT_EQ(session["accessToken"], first_token);
    int id = sh.next_id();
    sh.send({{"id", id}, {"cmd", "launch_v2"}, {"args", demo_launch_args(session)}});
    {
        std::unique_lock lk(held->m);
        ASSERT_TRUE(held->cv.wait_for(lk, 300s, [&] { return held->first_seen; })) << sh.stderr_text();
    }
    // The interface renews the session while the launch's mint is under way.
    json r = sh.call("refresh_session",
                     {{"accessToken", session["accessToken"]}, {"clientToken", session["clientToken"]}});
    EXPECT_EQ(r["ok"]["data"]["accessToken"], kReplacement) << r;
    held->release();

    json started = sh.wait_answer(id, 300s);
    ASSERT_TRUE(started.contains("ok")) << started << sh.stderr_text();
    // The game reaches its broker, which serves the GAME token minted with the replacement.
    for (;;) {
        auto line = sh.wait_payload("launcher://mc-stdout", 60s);
        ASSERT_TRUE(line) << sh.stderr_text();
        if (!(*line)["line"].get<std::string>().starts_with("[testgame] token")) continue;
        EXPECT_EQ((*line)["line"], "[testgame] token ok");
        break;
    }
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], started["ok"]["pid"]);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);

    EXPECT_EQ(held->seen(), (std::vector<std::string>{"Bearer " + first_token, "Bearer " + kReplacement}));
    const std::string changed = "[launch] mint GAME-токена: токен сменился — повтор с действующим";
    EXPECT_EQ(count_lines(sh.stderr_text(), changed), 1u) << sh.stderr_text();
    EXPECT_EQ(count_lines(file_text(net.home.data_dir() / "logs/launcher.log"), changed), 1u);
    bool up = false;
    for (const auto& text : sh.written_lines()) {
        json l = json::parse(text, nullptr, false);
        if (!l.is_object() || l.value("event", "") != "launcher://log") continue;
        std::string msg = l["payload"].value("msg", "");
        EXPECT_FALSE(msg.starts_with("GAME-токен брокер не поднялся")) << msg;
        up |= msg == "GAME-токен брокер поднят (ноль-перезапуск активен)";
    }
    EXPECT_TRUE(up);
}
