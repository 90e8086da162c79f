#include "commands/launch/spawn.hpp"
#include "support/quiet_desktop.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "commands/game/actions.hpp"
#include "commands/game/load_model.hpp"
#include "commands/game/run_state.hpp"
#include "commands/install/natives.hpp"
#include "commands/session/broker.hpp"
#include "core/backend.hpp"
#include "core/shared_state.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_text;

TEST(Fullscreen, ArgumentAndOptions) {
    EXPECT_TRUE(has_fullscreen_arg({"--width", "1", "--fullscreen"}));
    EXPECT_FALSE(has_fullscreen_arg({"--FULLSCREEN"}));
    test::TempHome home;
    struct Case {
        const char* text;
        bool on;
    } cases[] = {
        {"a:b\n  FullScreen:TRUE \r\n", true}, {"fullscreen:true2\n", false}, {"fullscreen:false", false}};
    for (const auto& c : cases) {
        write_text(home.root() / "options.txt", c.text);
        EXPECT_EQ(options_fullscreen(home.root()), c.on) << c.text;
    }
    EXPECT_FALSE(options_fullscreen(home.root() / "none"));
}

TEST(OpenModFiles, JarsAndScriptsWithoutFollowingLinks) {
    test::TempHome home;
    fs::path mods = home.root() / "mods";
    for (const char* f : {"A.JAR", "b.js", "c.jar.disabled", ".jar", "sub/d.jar", "readme"})
        write_text(mods / f, "x");
    fs::create_symlink(mods, mods / "sub" / "loop");
    std::vector<files::HeldFile> held;
    open_mod_files(mods, held);
    EXPECT_EQ(held.size(), 3u);
}

TEST(NativesOwnerMark, PidAndStartTime) {
    test::TempHome home;
    ASSERT_TRUE(install::write_natives_owner_mark(home.root(), uint32_t(::getpid())));
    std::string mark = test::read_text(home.root() / ".cv-owner");
    auto sp = mark.find(' ');
    ASSERT_NE(sp, std::string::npos);
    EXPECT_EQ(mark.substr(0, sp), std::to_string(::getpid()));
    EXPECT_GT(std::stoull(mark.substr(sp + 1)), 1600000000ull);
    EXPECT_FALSE(install::write_natives_owner_mark(home.root() / "missing", 1));
}

// What a run's threads reach; kept for the whole test program, as the launcher keeps its own.
struct Kept {
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
};
Kept& kept() {
    static std::vector<std::unique_ptr<Kept>> all;
    return *all.emplace_back(std::make_unique<Kept>());
}

// The real JVM running the test game.
struct GameRun {
    test::TempHome home;
    Kept& k = kept();
    AppState& state = k.state;
    test::RecordingSink& events = k.events;
    CommandContext ctx{k.state, k.events, k.desktop};
    fs::path game = home.root() / "game";

    GameRun() {
        home.apply_to_process();
        fs::create_directories(game);
    }
    ~GameRun() { ::unsetenv("TESTGAME_SCRIPT"); }

    LaunchExpected<LaunchResult> start(const std::string& script, std::optional<BrokerEnv> broker = {},
                                       std::string java = CORVESTA_JAVA) {
        ::setenv("TESTGAME_SCRIPT", script.c_str(), 1);
        GameRunInfo info{
            "alpha", "1.0", "1.20.1", 0, broker ? std::optional<uint16_t>(broker->port) : std::nullopt,
            false};
        return spawn_game(ctx, java, {"-cp", CORVESTA_TESTGAME_JAR}, "corvesta.testgame.TestGame", {"--demo"},
                          game, broker, "env-summary", info);
    }
    // The second "launcher://done", once the run has wound down (so nothing uses this state later).
    json second_done() {
        EXPECT_TRUE(events.wait_for("launcher://done", 2, 60s));
        auto m = game::game_monitor(state);
        for (int i = 0; i < 6000 && m && !m->wound_down.load(); ++i) std::this_thread::sleep_for(10ms);
        return events.named("launcher://done").at(1);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& e : events.named("launcher://mc-stdout")) out.push_back(e["line"]);
        return out;
    }
};

TEST(SpawnGame, MissingJavaIsASpawnError) {
    GameRun r;
    r.state.get<RunningGame>().pid = 1234;
    auto res = r.start("exit:0", std::nullopt, (r.home.root() / "no-java").string());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), "spawn: spawn java: No such file or directory (os error 2)");
    EXPECT_EQ(r.state.get<RunningGame>().pid.load(), 1234);
    EXPECT_TRUE(r.events.all().empty());
    EXPECT_FALSE(game::game_monitor(r.state));
}

TEST(SpawnGame, LoadStagesReadinessAndNormalExit) {
    GameRun r;
    ::setenv("JAVA_TOOL_OPTIONS", "-Dshould.not=reach", 1);
    auto res = r.start(
        "print:[12:00:00] [main/INFO]: ModLauncher running|load:{\"bars\":[{\"label\":\"Mod "
        "a\",\"current\":1,"
        "\"total\":4}]}|env:CORVESTA_SESSION_BROKER_PORT|load:{\"done\":true,\"bars\":[]}|sleep:2500|exit:0");
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->java_exe, CORVESTA_JAVA);
    EXPECT_EQ(res->instance_root, r.game.string());
    EXPECT_EQ(uint32_t(r.state.get<RunningGame>().pid.load()), res->pid);
    auto first = r.events.named("launcher://done").at(0);
    EXPECT_EQ(
        first,
        json({{"ok", true}, {"errorCode", nullptr}, {"errorMessage", "Клиент запущен"}, {"pid", res->pid}}));

    json done = r.second_done();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["exitCode"], "0");
    EXPECT_EQ(done["errorMessage"],
              fmt::format("Клиент завершился штатно за {}c", done["uptimeSec"].get<int>()));
    EXPECT_FALSE(done.contains("launchEnv"));
    EXPECT_EQ(r.state.get<RunningGame>().pid.load(), 0);

    auto ready = r.events.named("launcher://game-ready");
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0]["source"], "loader");
    auto loads = r.events.named("launcher://game-load");
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back()["ready"], true);
    EXPECT_EQ(loads.back()["stage"]["id"], "menu");
    auto lines = r.lines();
    EXPECT_EQ(lines.at(0), "[12:00:00] [main/INFO]: ModLauncher running");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[testgame] env CORVESTA_SESSION_BROKER_PORT unset"),
              lines.end());
    for (const auto& l : lines) EXPECT_EQ(l.find("Picked up"), std::string::npos) << l;
    for (const auto& l : lines) EXPECT_EQ(l.find("cv-load"), std::string::npos) << l;
    // The run was recorded for the next start's estimate.
    auto m = game::game_monitor(r.state);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->stop.load());
}

TEST(SpawnGame, CrashReportIsCaughtOnceAndTheExitIsACrash) {
    GameRun r;
    write_text(r.game / "crash-reports" / "before.txt", "older run");
    auto res = r.start("crash:crash-1.txt|sleep:1500|exit:1", BrokerEnv{40000, "s3"});
    ASSERT_TRUE(res);
    json done = r.second_done();
    auto caught = r.events.named("launcher://crash-caught");
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0]["crashFile"], (r.game / "crash-reports" / "crash-1.txt").string());
    std::string tail = caught[0]["stderrTail"];
    EXPECT_NE(tail.find("accessToken***"), std::string::npos);
    EXPECT_EQ(tail.find("s3cr3t"), std::string::npos);
    EXPECT_NE(tail.find("[список модов вырезан"), std::string::npos);

    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["errorCode"], "CLIENT_CRASHED");
    EXPECT_EQ(done["exitCode"], "1");
    EXPECT_EQ(done["launchEnv"], "env-summary");
    // The report was already announced; the older one is never this run's.
    EXPECT_FALSE(done.contains("crashFile"));
    EXPECT_EQ(game::game_monitor(r.state)->launch_tag, 40000);
}

TEST(SpawnGame, UnannouncedReportGoesIntoTheDoneEvent) {
    GameRun r;
    auto res = r.start("crashfile:late.txt|exit:3");
    ASSERT_TRUE(res);
    json done = r.second_done();
    EXPECT_EQ(done["exitCode"], "3");
    EXPECT_EQ(done["crashFile"], (r.game / "crash-reports" / "late.txt").string());
    EXPECT_NE(done["stderrTail"].get<std::string>().find("accessToken***"), std::string::npos);
    EXPECT_TRUE(r.events.named("launcher://crash-caught").empty());
}

TEST(SpawnGame, StoppedFromTheLauncher) {
    GameRun r;
    auto res = r.start("print:up|hang");
    ASSERT_TRUE(res);
    ASSERT_TRUE(r.events.wait_for("launcher://mc-stdout", 1, 60s));
    auto& rg = r.state.get<RunningGame>();
    ASSERT_TRUE(with_running_game(rg, [&](int32_t pid) {
        rg.killed_pid = pid;
        ::kill(pid, SIGKILL);
        rg.pid = 0;
    }));
    json done = r.second_done();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["errorCode"], nullptr);
    EXPECT_FALSE(done.contains("exitCode"));
    EXPECT_FALSE(done.contains("crashFile"));
    EXPECT_EQ(done["errorMessage"],
              fmt::format("Клиент остановлен из лаунчера через {}c", done["uptimeSec"].get<int>()));
    EXPECT_EQ(rg.killed_pid.load(), 0);
}

}  // namespace
}  // namespace corvesta::launch

namespace corvesta::launch {
namespace {

// The game talks to a real session broker: its token and a game action, which is taken after the
// exit. (Its ready signal goes through the program's one callback; the whole-road test covers it.)
TEST(SpawnGame, BrokerTokenAndGameAction) {
    test::LoopbackServer backend;
    backend.server().Post(
        "/api/v1/yggdrasil/sessionserver/mint", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"accessToken":"game-tok","clientToken":"c","expiresInSec":3600})",
                            "application/json");
        });
    backend.start();
    ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", backend.url().c_str(), 1);
    GameRun r;
    auto broker = session::start_session_broker(r.state, "player-tok", "alpha",
                                                make_client(r.state, ClientKind::Default));
    ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
    ASSERT_TRUE(broker);
    auto res = r.start("token|action:restart:0000000000aa|sleep:300|exit:0",
                       BrokerEnv{broker->port, broker->secret});
    ASSERT_TRUE(res);
    game::register_running_game({"alpha", {"game_action"}, std::nullopt}, r.ctx, res->pid, broker->port,
                                "player-tok");
    json done = r.second_done();
    EXPECT_EQ(done["exitCode"], "0");
    // The ended game's broker no longer serves its secret.
    EXPECT_FALSE(session::session_broker_running(r.state, broker->port));
    auto lines = r.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[testgame] token ok"), lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"([testgame] action 200 {"ok":true,"then":"exit","v":1})"),
        lines.end());
    auto actions = r.events.named("launcher://game-action");
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["when"], "queued");
    EXPECT_EQ(actions[1], json({{"action", "restart"},
                                {"slug", "alpha"},
                                {"pid", res->pid},
                                {"when", "after-exit"},
                                {"reason", nullptr}}));
    session::stop_session_broker(r.state, broker->port);
}

}  // namespace
}  // namespace corvesta::launch
