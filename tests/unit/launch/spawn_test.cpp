#include "commands/launch/spawn.hpp"
#include "support/quiet_desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "commands/game/actions.hpp"
#include "commands/game/load_model.hpp"
#include "commands/game/run_state.hpp"
#include "commands/launch/argument_file.hpp"
#include "commands/session/broker.hpp"
#include "core/backend.hpp"
#include "core/shared_state.hpp"
#include "support/emptied_folder.hpp"
#include "support/loopback_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

namespace corvesta::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_text;

TEST(Fullscreen, ArgumentAndOptions) {
    EXPECT_TRUE(has_fullscreen_arg({"--width", "1", "--fullscreen"}));
    // The argument is matched with its case, unlike the key and value in options.txt below.
    EXPECT_FALSE(has_fullscreen_arg({"--FULLSCREEN"}));
    test::TempHome home;
    // A line is trimmed and compared without regard to case, so "  FullScreen:TRUE \r\n" is on.
    // The value has to match in full, so "true2" is not.
    struct Case {
        const char* text;
        bool on;
    } cases[] = {
        {"a:b\n  FullScreen:TRUE \r\n", true}, {"fullscreen:true2\n", false}, {"fullscreen:false", false}};
    for (const auto& c : cases) {
        write_text(home.root() / "options.txt", c.text);
        EXPECT_EQ(options_fullscreen(home.root()), c.on) << c.text;
    }
    // A folder without options.txt counts as not fullscreen.
    EXPECT_FALSE(options_fullscreen(home.root() / "none"));
}

TEST(OpenModFiles, JarsAndScriptsWithoutFollowingLinks) {
    test::TempHome home;
    fs::path mods = home.root() / "mods";
    // Half of these six files are to be opened. By std::filesystem's rules ".jar" alone has no
    // extension, and that of "c.jar.disabled" is ".disabled".
    for (const char* f : {"A.JAR", "b.js", "c.jar.disabled", ".jar", "sub/d.jar", "readme"})
        write_text(mods / f, "x");
    // The link leads from sub back to mods, so a walk that followed it would meet the same files
    // again and again.
    fs::create_symlink(mods, mods / "sub" / "loop");
    std::vector<files::HeldFile> held;
    open_mod_files(mods, held);
    EXPECT_EQ(held.size(), 3u);
}

TEST(ModernVersion, Rule) {
    // The border lies at 1.13. A first number above 1 is modern, and so is a snapshot name such as
    // 24w14a, while "1" and "1.x" lack a usable second number and are not. A plus sign before a
    // number is accepted.
    struct Case {
        const char* v;
        bool modern;
    } cases[] = {{"1.12.2", false}, {"1.13", true},   {"1.20.1", true}, {"1.x", false},
                 {"1", false},      {"24w14a", true}, {"2.0", true},    {"+1.+13", true}};
    for (const auto& c : cases) EXPECT_EQ(launch::modern_version(c.v), c.modern) << c.v;
}

// What a run's threads reach; kept for the whole test program, as the launcher keeps its own.
struct Kept {
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
};
Kept& kept() {
    // Each call adds a fresh set and returns a reference to it. The vector holds pointers, so
    // references handed out earlier stay valid when it grows.
    static std::vector<std::unique_ptr<Kept>> all;
    return *all.emplace_back(std::make_unique<Kept>());
}

// The real JVM running the test game.
struct GameRun {
    test::TempHome home;
    // Members are initialised in the order they are declared: k has to stand before state, events
    // and ctx, which refer into it.
    Kept& k = kept();
    AppState& state = k.state;
    test::RecordingSink& events = k.events;
    CommandContext ctx{k.state, k.events, k.desktop};
    fs::path game = home.root() / "game";

    GameRun() {
        home.apply_to_process();
        fs::create_directories(game);
    }
    // The environment belongs to the whole process, so the script is removed here to keep it from
    // reaching a later test's game.
    ~GameRun() { ::unsetenv("TESTGAME_SCRIPT"); }

    LaunchExpected<LaunchResult> start(const std::string& script, std::optional<BrokerEnv> broker = {},
                                       std::string java = CORVESTA_JAVA) {
        return start_with(script, {"-cp", CORVESTA_TESTGAME_JAR}, {"--demo"}, std::nullopt, broker, java);
    }
    LaunchExpected<LaunchResult> start_with(const std::string& script, const std::vector<std::string>& jvm,
                                            const std::vector<std::string>& game_args,
                                            const std::optional<fs::path>& argument_folder,
                                            std::optional<BrokerEnv> broker = {},
                                            std::string java = CORVESTA_JAVA) {
        ::setenv("TESTGAME_SCRIPT", script.c_str(), 1);
        // The port of the broker, if there is one, goes along as the mark of this run; the crash
        // case finds it again as launch_tag 40000.
        GameRunInfo info{
            "alpha", "1.0", "1.20.1", 0, broker ? std::optional<uint16_t>(broker->port) : std::nullopt,
            false};
        return spawn_game(ctx, java, jvm, "corvesta.testgame.TestGame", game_args, game, broker,
                          "env-summary", info, argument_folder);
    }
    // The second "launcher://done", once the run has wound down (so nothing uses this state later).
    json second_done() {
        // The done event can arrive while the run's threads are still finishing, so the loop then
        // waits for wound_down, for at most 6000 steps of 10 ms, or one minute. Without a monitor
        // there is nothing to wait for.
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
    // Stands for a game that is already registered. A failed start must leave this pid as it was.
    r.state.get<RunningGame>().pid = 1234;
    auto res = r.start("exit:0", std::nullopt, (r.home.root() / "no-java").string());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().display(), "spawn: spawn java: No such file or directory (os error 2)");
    EXPECT_EQ(r.state.get<RunningGame>().pid.load(), 1234);
    // The failure is told by the return value alone: no event is sent and no monitor is created.
    EXPECT_TRUE(r.events.all().empty());
    EXPECT_FALSE(game::game_monitor(r.state));
}

TEST(SpawnGame, LoadStagesReadinessAndNormalExit) {
    GameRun r;
    ::setenv("JAVA_TOOL_OPTIONS", "-Dshould.not=reach", 1);
    // Steps are separated by '|' and run in order. The loader first reports a bar at 1 of 4, then
    // that it is done; the sleep keeps the game alive for a while after that, so that readiness is
    // seen in a running game.
    auto res = r.start(
        "print:[12:00:00] [main/INFO]: ModLauncher running|load:{\"bars\":[{\"label\":\"Mod "
        "a\",\"current\":1,"
        "\"total\":4}]}|env:CORVESTA_SESSION_BROKER_PORT|load:{\"done\":true,\"bars\":[]}|sleep:2500|exit:0");
    ::unsetenv("JAVA_TOOL_OPTIONS");
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(res->java_exe, CORVESTA_JAVA);
    EXPECT_EQ(res->instance_root, r.game.string());
    EXPECT_EQ(uint32_t(r.state.get<RunningGame>().pid.load()), res->pid);
    // Read without waiting, since the first done event has to be out by the time start returns.
    auto first = r.events.named("launcher://done").at(0);
    EXPECT_EQ(
        first,
        json({{"ok", true}, {"errorCode", nullptr}, {"errorMessage", "Клиент запущен"}, {"pid", res->pid}}));

    json done = r.second_done();
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["exitCode"], "0");
    // The running time differs from run to run, so the expected text takes it from the event
    // itself.
    EXPECT_EQ(done["errorMessage"],
              fmt::format("Клиент завершился штатно за {}c", done["uptimeSec"].get<int>()));
    // The environment summary belongs to crash reports; the crash case below does expect it.
    EXPECT_FALSE(done.contains("launchEnv"));
    // The exit clears the pid, so the launcher no longer takes the game for running.
    EXPECT_EQ(r.state.get<RunningGame>().pid.load(), 0);

    auto ready = r.events.named("launcher://game-ready");
    ASSERT_EQ(ready.size(), 1u);
    // Readiness came from the loader's own "done" message, which also moves the load display to
    // its last stage, the menu.
    EXPECT_EQ(ready[0]["source"], "loader");
    auto loads = r.events.named("launcher://game-load");
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads.back()["ready"], true);
    EXPECT_EQ(loads.back()["stage"]["id"], "menu");
    auto lines = r.lines();
    EXPECT_EQ(lines.at(0), "[12:00:00] [main/INFO]: ModLauncher running");
    // No broker was given, so the game must not find a broker port in its environment.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[testgame] env CORVESTA_SESSION_BROKER_PORT unset"),
              lines.end());
    // A JVM that sees JAVA_TOOL_OPTIONS says so in a "Picked up" line. No such line means that the
    // variable set above did not reach the game.
    for (const auto& l : lines) EXPECT_EQ(l.find("Picked up"), std::string::npos) << l;
    // The load messages travel in the game's output, but they are consumed on the way and not
    // shown as game lines.
    for (const auto& l : lines) EXPECT_EQ(l.find("cv-load"), std::string::npos) << l;
    // The run was recorded for the next start's estimate.
    auto m = game::game_monitor(r.state);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->stop.load());
}

TEST(SpawnGame, CrashReportIsCaughtOnceAndTheExitIsACrash) {
    GameRun r;
    write_text(r.game / "crash-reports" / "before.txt", "older run");
    // The pause after the crash report leaves time to notice the file while the game still runs,
    // which is what produces the separate crash-caught event.
    auto res = r.start("crash:crash-1.txt|sleep:1500|exit:1", BrokerEnv{40000, "s3"});
    ASSERT_TRUE(res);
    json done = r.second_done();
    auto caught = r.events.named("launcher://crash-caught");
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(caught[0]["crashFile"], (r.game / "crash-reports" / "crash-1.txt").string());
    std::string tail = caught[0]["stderrTail"];
    // The tail keeps the line but masks the token, and the list of mods is cut and replaced by a
    // note.
    EXPECT_NE(tail.find("Session: accessToken=***\n"), std::string::npos);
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
    // Nothing delays the exit after the report is written, so the report has to be picked up when
    // the process ends and goes out with the done event.
    auto res = r.start("crashfile:late.txt|exit:3");
    ASSERT_TRUE(res);
    json done = r.second_done();
    EXPECT_EQ(done["exitCode"], "3");
    EXPECT_EQ(done["crashFile"], (r.game / "crash-reports" / "late.txt").string());
    EXPECT_NE(done["stderrTail"].get<std::string>().find("Session: accessToken=***\n"), std::string::npos);
    EXPECT_TRUE(r.events.named("launcher://crash-caught").empty());
}

TEST(SpawnGame, StoppedFromTheLauncher) {
    GameRun r;
    auto res = r.start("print:up|hang");
    ASSERT_TRUE(res);
    // The printed line proves that the game itself is up, so the kill hits a running game and not
    // a JVM that is still starting.
    ASSERT_TRUE(r.events.wait_for("launcher://mc-stdout", 1, 60s));
    auto& rg = r.state.get<RunningGame>();
    ASSERT_TRUE(with_running_game(rg, [&](int32_t pid) {
        // The pid is noted before the signal is sent. The other way round, the thread that waits
        // for the exit could see it first and report a crash.
        rg.killed_pid = pid;
        ::kill(pid, SIGKILL);
        rg.pid = 0;
    }));
    json done = r.second_done();
    // A stop by the player counts as a success, even though the process died from SIGKILL, and no
    // exit code or crash file is given.
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(done["errorCode"], nullptr);
    EXPECT_FALSE(done.contains("exitCode"));
    EXPECT_FALSE(done.contains("crashFile"));
    EXPECT_EQ(done["errorMessage"],
              fmt::format("Клиент остановлен из лаунчера через {}c", done["uptimeSec"].get<int>()));
    // The note is cleared after use, so a later game that happens to get the same pid is not taken
    // for a stopped one.
    EXPECT_EQ(rg.killed_pid.load(), 0);
}

}  // namespace
}  // namespace corvesta::launch

namespace corvesta::launch {
namespace {

// The game talks to a real session broker: its token and a game action, which is taken after the
// exit. (Its ready signal goes through the program's one callback; the whole-road test covers it.)
TEST(SpawnGame, BrokerTokenAndGameAction) {
    // Plays the launcher's backend on the local machine and answers the request for a game token,
    // so the broker has something to hand out.
    test::LoopbackServer backend;
    backend.server().Post(
        "/api/v1/yggdrasil/sessionserver/mint", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"accessToken":"game-tok","clientToken":"c","expiresInSec":3600})",
                            "application/json");
        });
    backend.start();
    ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", backend.url().c_str(), 1);
    GameRun r;
    // The client for the broker is made while the backend address is set in the environment; the
    // variable is removed right after, so that later tests do not use this server.
    auto broker = session::start_session_broker(r.state, "player-tok", "alpha",
                                                make_client(r.state, ClientKind::Default));
    ::unsetenv("CORVESTA_LAUNCHER_BACKEND_URL");
    ASSERT_TRUE(broker);
    auto res = r.start("token|action:restart:0000000000aa|sleep:300|exit:0",
                       BrokerEnv{broker->port, broker->secret});
    ASSERT_TRUE(res);
    // Registering needs the pid, so it can come no earlier than the start. "game_action" is listed
    // here for the running game that sends the restart below.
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
    // One request gives two events: "queued" while the game still runs and "after-exit" once it
    // has ended, when the restart can be taken up.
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

namespace corvesta::launch {
namespace {

using test::empties;
using test::folder_empty;

// The leading "x" keeps an empty argument visible: it becomes "x" instead of nothing, and "it"
// becomes "x6974". Going by unsigned char keeps bytes above 127 at two digits.
std::string hex_of(std::string_view s) {
    std::string out = "x";
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// The process's command line, one entry per argument.
std::vector<std::string> command_line_of(uint32_t pid) {
    std::string raw = test::read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> out;
    // Arguments are separated by NUL bytes in /proc. "a\0\0b\0" gives "a", "" and "b", so empty
    // arguments are kept, and a last piece without its NUL is taken up to the end.
    for (size_t at = 0; at < raw.size();) {
        size_t nul = raw.find('\0', at);
        if (nul == std::string::npos) nul = raw.size();
        out.push_back(raw.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

// A java path as players set it: a shell script that prints and then hands over to the JVM.
fs::path chatty_wrapper(const fs::path& dir, const std::string& before_exec = "echo \"starting $$\" >&2\n",
                        const std::string& java = CORVESTA_JAVA) {
    fs::create_directories(dir);
    fs::path wrapper = dir / "java-wrapper";
    // exec replaces the shell by the JVM under the same pid, so the launcher goes on watching the
    // right process. The quoted "$@" hands on each argument unchanged, blanks included.
    write_text(wrapper, "#!/bin/sh\n" + before_exec + "exec '" + java + "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper;
}

// Ends a game whose script hangs, in the same order as a stop from the launcher, and then waits
// until the run has wound down. A failed ASSERT leaves just this helper; the calling test goes on.
void kill_game(GameRun& r) {
    auto& rg = r.state.get<RunningGame>();
    ASSERT_TRUE(with_running_game(rg, [&](int32_t pid) {
        rg.killed_pid = pid;
        ::kill(pid, SIGKILL);
        rg.pid = 0;
    }));
    r.second_done();
}

TEST(SpawnGame, ArgumentsGoThroughAnArgumentFileAndTheTokenStaysOffTheCommandLine) {
    GameRun r;
    auto folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();
    // The folder is open to its owner and to nobody else.
    EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
    const std::string token = "tok-7f3a9c-secret";
    // Everything the quoting has to carry through unchanged.
    const std::vector<std::string> odd = {"with blank",
                                          "q\"uote",
                                          "it's",
                                          "back\\slash",
                                          "tail\\",
                                          "\\\"",
                                          "tab\tline\nret\rff\f",
                                          "",
                                          "#hash",
                                          "@at",
                                          "ünï код",
                                          "$HOME ${x} `id`",
                                          "vt\x0b",
                                          "  lead and trail  ",
                                          "'single quoted'"};
    // The same hard characters inside a -D option, where the JVM has to put them into a system
    // property.
    std::string odd_prop = "a \"b\" c\\d\ne";
    auto res = r.start_with(
        "args|prop:corvesta.session.token|prop:cv.test.odd|hang",
        {"-cp", CORVESTA_TESTGAME_JAR, "-Dcorvesta.session.token=" + token, "-Dcv.test.odd=" + odd_prop}, odd,
        *folder);
    ASSERT_TRUE(res) << res.error().display();
    // The game prints one line for each of the 15 arguments and one for each of the two
    // properties, 17 in all.
    ASSERT_TRUE(r.events.wait_for("launcher://mc-stdout", odd.size() + 2, 60s));

    // Another user sees the java and the name of the game's own descriptor, nothing else.
    auto cmdline = command_line_of(res->pid);
    ASSERT_EQ(cmdline.size(), 2u);
    EXPECT_EQ(cmdline[0], CORVESTA_JAVA);
    // "@file" is the java launcher's own syntax for reading arguments from a file. The path names
    // a descriptor that the new process inherited, so no file name on disk is needed.
    ASSERT_TRUE(cmdline[1].starts_with("@/proc/self/fd/")) << cmdline[1];
    for (const auto& a : cmdline) EXPECT_EQ(a.find(token), std::string::npos);
    // The text is in memory the game holds: nothing on disk, nothing another user can open.
    EXPECT_TRUE(folder_empty(*folder));
    // The prefix "@/proc/self/fd/" has 15 characters, and what follows is the descriptor number.
    // "self" would mean the test process here, so the path is built with the game's pid.
    fs::path held = fs::path("/proc") / std::to_string(res->pid) / "fd" / cmdline[1].substr(15);
    // Linux shows an anonymous in-memory file as a link that begins with "/memfd:".
    EXPECT_TRUE(fs::read_symlink(held).string().starts_with("/memfd:")) << fs::read_symlink(held);
    EXPECT_NE(test::read_text(held).find("\"-Dcorvesta.session.token=" + token + "\""), std::string::npos);
    // The expected answer depends on who runs the tests: a refusal when they run as root, and a
    // successful open otherwise.
    EXPECT_EQ(test::run_unprivileged([&] {
                  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
                  return std::string(fd >= 0 ? "opened" : "refused");
              }),
              ::geteuid() == 0 ? "refused" : "opened");

    std::vector<std::string> want;
    // The index is part of the line, so a lost, split or swapped argument shows up as well as a
    // changed one.
    for (size_t i = 0; i < odd.size(); ++i)
        want.push_back(fmt::format("[testgame] arg {} {}", i, hex_of(odd[i])));
    want.push_back("[testgame] prop corvesta.session.token " + hex_of(token));
    want.push_back("[testgame] prop cv.test.odd " + hex_of(odd_prop));
    // Comparing the whole list also rules out extra lines, such as a complaint by the JVM about
    // its arguments.
    EXPECT_EQ(r.lines(), want);
    kill_game(r);
}

TEST(SpawnGame, TheArgumentFileGoesAlsoWithASilentExitOrAFailedStart) {
    GameRun r;
    auto folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();
    // This game prints nothing, so the clean-up cannot depend on a first line of output and has to
    // come with the exit.
    auto res = r.start_with("exit:0", {"-cp", CORVESTA_TESTGAME_JAR}, {}, *folder);
    ASSERT_TRUE(res) << res.error().display();
    EXPECT_EQ(r.second_done()["exitCode"], "0");
    EXPECT_TRUE(r.lines().empty());
    EXPECT_TRUE(folder_empty(*folder));

    // A second run with a state of its own; java does not exist here, so no process is there whose
    // exit could trigger the clean-up.
    GameRun failed;
    auto none =
        failed.start_with("exit:0", {}, {}, *folder, std::nullopt, (failed.home.root() / "no-java").string());
    ASSERT_FALSE(none);
    EXPECT_TRUE(folder_empty(*folder));

    // A java path that ends without ever starting a JVM: the file goes with its exit.
    GameRun unread;
    fs::path quitter = unread.home.root() / "quitter";
    // The script can be started, so the launch itself succeeds. It ends without looking at its
    // arguments, and its exit code 3 arrives as that of the game.
    write_text(quitter, "#!/bin/sh\necho 'no java here' >&2\nexit 3\n");
    fs::permissions(quitter, fs::perms::owner_all);
    folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();
    auto quit = unread.start_with("exit:0", {}, {}, *folder, std::nullopt, quitter.string());
    ASSERT_TRUE(quit) << quit.error().display();
    EXPECT_EQ(unread.second_done()["exitCode"], "3");
    EXPECT_TRUE(folder_empty(*folder));
}

// Starts the game 20 times through a wrapper script that runs `before_exec` and then execs the
// JVM: each time the wrapper's line comes first (`wrapper_line` of the pid), then the game's (or
// the JVM's complaint when it lost its argument file); nothing stays on disk while it runs.
void expect_the_game_to_start_every_time(const std::string& before_exec,
                                         const std::function<std::string(uint32_t)>& wrapper_line) {
    // Whether the argument file outlives the wrapper is a matter of timing, so one good start
    // proves little and the launch is repeated.
    constexpr int kLaunches = 20;
    int started = 0;
    for (int i = 0; i < kLaunches; ++i) {
        SCOPED_TRACE(i);
        GameRun r;
        auto folder = argument_file_folder();
        ASSERT_TRUE(folder) << folder.error();
        fs::path java = chatty_wrapper(r.home.root() / "bin", before_exec);
        auto res = r.start_with("print:up|hang", {"-cp", CORVESTA_TESTGAME_JAR}, {}, *folder, std::nullopt,
                                java.string());
        ASSERT_TRUE(res) << res.error().display();
        // Two lines are awaited, the wrapper's and the one after it, so the checks below run once
        // the JVM has either read its arguments or complained.
        ASSERT_TRUE(r.events.wait_for("launcher://mc-stdout", 2, 60s));
        auto lines = r.lines();
        EXPECT_EQ(lines.at(0), wrapper_line(res->pid));
        // Counted apart from the check below, which does not stop the loop, so the final
        // comparison tells how many of the 20 starts worked.
        if (lines.at(1) == "up") ++started;
        EXPECT_EQ(lines.at(1), "up");
        EXPECT_TRUE(empties(*folder));
        // The pid is still the one returned at the start, although the process changed from a
        // shell to a JVM in between.
        EXPECT_EQ(uint32_t(r.state.get<RunningGame>().pid.load()), res->pid);
        // The script hangs, so the game has to be ended here, before the next round begins.
        kill_game(r);
    }
    EXPECT_EQ(started, kLaunches);
}

// Performance and GPU-switching wrappers print before they start the JVM.
TEST(SpawnGame, AWrapperThatPrintsFirstStartsTheGameEveryTime) {
    // "$$" is the shell's own pid and has to equal the pid that the launch returned.
    expect_the_game_to_start_every_time("echo \"starting $$\" >&2\n",
                                        [](uint32_t pid) { return fmt::format("starting {}", pid); });
}

// A wrapper that logs or filters its arguments reads the argument file before the JVM does; here
// it counts its lines: the class path option, the jar and the main class.
TEST(SpawnGame, AWrapperThatReadsItsArgumentFileFirstStartsTheGameEveryTime) {
    // "${1#@}" strips the '@' and leaves the path. wc counts line ends, so 3 means that the
    // option, the jar and the main class each close their line. On Linux, opening a /proc/self/fd
    // path of such a file gives a new read position, so what the wrapper reads is still there for
    // the JVM.
    expect_the_game_to_start_every_time("case \"$1\" in @*) echo \"read $(wc -l < \"${1#@}\")\" >&2;; esac\n",
                                        [](uint32_t) { return std::string("read 3"); });
}

}  // namespace
}  // namespace corvesta::launch
