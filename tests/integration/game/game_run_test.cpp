// The whole road through command-shell: sign-in on the demo fake network, install, the test game
// on a real JVM, its load stages and readiness, crash reports, and the end of the run.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/demo_network.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// Starts launch_v2 and answers its result.
json launch(ShellProcess& sh, const json& session) {
    json r = sh.call("launch_v2", demo_launch_args(session), 300s);
    EXPECT_TRUE(r.contains("ok")) << r << sh.stderr_text();
    return r["ok"];
}

void expect_keys(const json& v, std::vector<std::string> keys) {
    std::vector<std::string> have;
    for (const auto& [k, _] : v.items()) have.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(have, keys) << v;
}

constexpr const char* kLoadRoad =
    "print:[12:00:00] [main/INFO]: ModLauncher running|"
    "load:{\"bars\":[{\"label\":\"Mod loading\",\"current\":1,\"total\":3}],\"heapUsed\":5,\"heapMax\":9}|"
    "sleep:1200|token|ready|print:[12:00:05] [main/INFO]: after ready|hang";

TEST(GameRun, SignInInstallLoadReadyAndStop) {
    DemoNetwork net;
    ShellProcess sh = net.shell(kLoadRoad);
    json session = demo_sign_in(sh);
    auto result = std::optional<json>(launch(sh, session));
    expect_keys(*result, {"pid", "java_exe", "instance_root"});
    EXPECT_EQ((*result)["instance_root"], (net.home.data_dir() / "instances/alpha/.minecraft").string());

    auto started = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, json({{"ok", true},
                              {"errorCode", nullptr},
                              {"errorMessage", "Клиент запущен"},
                              {"pid", (*result)["pid"]}}));
    auto first_line = sh.wait_payload("launcher://mc-stdout", 60s);
    ASSERT_TRUE(first_line);
    EXPECT_EQ(*first_line,
              json({{"stream", "stdout"}, {"line", "[12:00:00] [main/INFO]: ModLauncher running"}}));
    auto load = sh.wait_payload("launcher://game-load", 60s);
    ASSERT_TRUE(load);
    expect_keys(*load, {"elapsedMs", "rssBytes", "cpuPercent", "xmxBytes", "heapUsedBytes", "heapMaxBytes",
                        "stage", "bar", "message", "ready", "expectedMs", "etaMs"});
    auto ready = sh.wait_payload("launcher://game-ready", 60s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["source"], "mod");
    EXPECT_EQ((*ready)["pid"], (*result)["pid"]);
    expect_keys(*ready, {"pid", "elapsedMs", "source"});
    for (;;) {
        auto line = sh.wait_payload("launcher://mc-stdout", 60s);
        ASSERT_TRUE(line);
        if ((*line)["line"] == "[12:00:05] [main/INFO]: after ready") break;
        // The game got its GAME token from the broker with the secret in its environment.
        if ((*line)["line"].get<std::string>().starts_with("[testgame] token")) {
            EXPECT_EQ((*line)["line"], "[testgame] token ok");
        }
    }

    EXPECT_EQ(sh.call("kill_minecraft")["ok"], (*result)["pid"]);
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], true);
    EXPECT_TRUE(
        (*done)["errorMessage"].get<std::string>().starts_with("Клиент остановлен из лаунчера через"));
    EXPECT_FALSE(done->contains("exitCode"));
    EXPECT_EQ(sh.call("running_pid")["ok"], 0);
    // The run that became ready is the next start's estimate.
    EXPECT_EQ(file_text(net.home.data_dir() / "config/game-load-history.json").substr(0, 16),
              R"({"ALPHA@demo-1":)");
    EXPECT_EQ(sh.finish(), 0);
}

TEST(GameRun, CrashIsCaughtOnceAndTheExitIsReported) {
    DemoNetwork net;
    ShellProcess sh = net.shell("crash:crash-demo.txt|sleep:1500|exit:1");
    json session = demo_sign_in(sh);
    auto result = std::optional<json>(launch(sh, session));
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto caught = sh.wait_payload("launcher://crash-caught", 60s);
    ASSERT_TRUE(caught);
    expect_keys(*caught, {"pid", "uptimeSec", "stderrTail", "crashFile"});
    EXPECT_NE((*caught)["stderrTail"].get<std::string>().find("Session: accessToken=***\n"),
              std::string::npos);
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["ok"], false);
    EXPECT_EQ((*done)["errorCode"], "CLIENT_CRASHED");
    EXPECT_EQ((*done)["exitCode"], "1");
    EXPECT_TRUE(done->contains("launchEnv"));
    EXPECT_FALSE(sh.wait_payload("launcher://crash-caught", 1s));

    // The interface reports the crash; the report arrives masked.
    json report = {{"stage", "GAME"}, {"code", "CLIENT_CRASHED"}, {"detail", (*done)["stderrTail"]}};
    EXPECT_EQ(sh.call("report_failure", {{"report", report}, {"accessToken", session["accessToken"]}})["ok"],
              nullptr);
    auto sent = net.api.requests_to("/api/v1/launcher/failures");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(sh.finish(), 0);
}

// The game's lines echoed to the launcher's standard error keep their tabs (stack traces are
// indented with them); the other control characters are written as escapes.
TEST(GameRun, EchoedGameLinesKeepTabsAndEscapeOtherControls) {
    DemoNetwork net;
    ShellProcess sh = net.shell(
        "eprint:\tat cv.Game.main(Game.java:7)\x1b[2J|print:a\tb\x07"
        "c|exit:0");
    json session = demo_sign_in(sh);
    launch(sh, session);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
    const std::string err = sh.stderr_text();
    EXPECT_NE(err.find("\n\tat cv.Game.main(Game.java:7)\\x1b[2J\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\na\tb\\x07c\n"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x07'), std::string::npos);
}

// The desktop lines command-shell printed for window operations, from index `from` on.
std::vector<json> desktop_lines(ShellProcess& sh, size_t from = 0) {
    std::vector<json> out;
    const auto& lines = sh.other_lines();
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].contains("desktop")) out.push_back(lines[i]);
    return out;
}

TEST(GameRun, LoadingCoverIsUpWhileTheGameLoadsAndReleasedAtItsEnd) {
    DemoNetwork net;
    ShellProcess sh = net.shell("print:[12:00:00] [main/INFO]: ModLauncher running|hang");
    json session = demo_sign_in(sh);
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"],
              json({{"covered", false}, {"reason", "not-running"}}));
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result;
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    ASSERT_TRUE(sh.wait_event("launcher://mc-stdout", 60s));
    EXPECT_EQ(sh.call("game_window_visible")["ok"], false);

    size_t before = sh.other_lines().size();
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"], json({{"covered", true}, {"reason", nullptr}}));
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"], json({{"covered", true}, {"reason", nullptr}}));
    auto covered = desktop_lines(sh, before);
    EXPECT_EQ(std::count(covered.begin(), covered.end(),
                         json({{"desktop", "window_set_fullscreen"}, {"on", true}})),
              1)
        << json(covered);

    // The game ends under the cover: the window gets its geometry back before the last event.
    before = sh.other_lines().size();
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], result["pid"]);
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    auto restored = desktop_lines(sh, before);
    EXPECT_EQ(restored,
              (std::vector<json>{{{"desktop", "window_set_always_on_top"}, {"on", false}},
                                 {{"desktop", "window_set_fullscreen"}, {"on", false}},
                                 {{"desktop", "window_set_inner_size"}, {"width", 1280}, {"height", 800}},
                                 {{"desktop", "window_set_outer_position"}, {"x", 100}, {"y", 80}}}));
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"],
              json({{"covered", false}, {"reason", "not-running"}}));
    EXPECT_EQ(sh.finish(), 0);
}

TEST(GameRun, ACoverLeftUpAfterReadinessIsTakenDownByTheTicker) {
    DemoNetwork net;
    ShellProcess sh = net.shell("sleep:4000|ready|hang", {}, {"--cover-release-ms", "3000"});
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result;
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"], json({{"covered", true}, {"reason", nullptr}}));
    ASSERT_TRUE(sh.wait_event("launcher://game-ready", 60s));
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"], json({{"covered", true}, {"reason", nullptr}}));
    // A while after readiness (8 s, shortened here) the ticker gives the window its geometry back and takes
    // it off screen.
    size_t before = sh.other_lines().size();
    bool minimized = false;
    for (int i = 0; i < 30 && !minimized; ++i) {
        sh.call("game_window_visible");
        for (const auto& l : desktop_lines(sh, before))
            if (l == json({{"desktop", "window_minimize"}})) minimized = true;
        if (!minimized) std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(minimized) << json(desktop_lines(sh, before));
    auto lines = desktop_lines(sh, before);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        json({{"desktop", "window_set_inner_size"}, {"width", 1280}, {"height", 800}})),
              lines.end());
    EXPECT_EQ(sh.call("l31_cover", {{"on", true}})["ok"], json({{"covered", false}, {"reason", "ready"}}));
    EXPECT_NE(sh.stderr_text().find("[l31] готово, а окно всё ещё накрывает экран — уводим сами"),
              std::string::npos);
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], result["pid"]);
    ASSERT_TRUE(sh.wait_event("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
}

// The "[panic]" records the launcher log holds so far.
std::vector<std::string> panic_lines(const DemoNetwork& net) {
    std::vector<std::string> out;
    std::istringstream in(file_text(net.home.data_dir() / "logs/launcher.log"));
    for (std::string line; std::getline(in, line);)
        if (auto at = line.find("] [panic] "); at != std::string::npos) out.push_back(line.substr(at + 2));
    return out;
}

// The events of game runs the launcher log counts as not sent, as "<event> №<n>" of the seam's
// fault text.
std::vector<std::string> dropped_events(const DemoNetwork& net) {
    std::vector<std::string> out;
    std::istringstream in(file_text(net.home.data_dir() / "logs/launcher.log"));
    constexpr std::string_view kHead = "] [game] событие ", kFault = "проверочный сбой события ";
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(kHead);
        auto fault = line.find(kFault);
        if (at == std::string::npos || fault == std::string::npos) continue;
        auto end = line.find(" (сбоев отправки с запуска лаунчера: ", fault);
        out.push_back(line.substr(fault + kFault.size(), end - fault - kFault.size()));
    }
    return out;
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(start); });
}

// Faults in the threads that watch a game: the progress ticker's emission, the readiness ticker,
// an output reader and the exit watcher each throw once. The progress ticker and the exit watcher
// end with a "[panic]" record, each only its own work, and the run ends as a launcher fault; the
// ticker and the reader only lose that one event, counted in the log. The launcher answers on.
TEST(GameRun, AFaultInAMonitorThreadEndsOnlyThatWork) {
    DemoNetwork net;
    ShellProcess sh =
        net.shell("print:hello|sleep:1500|exit:3", {},
                  {"--fail-event", "launcher://progress:1", "--fail-event", "launcher://game-load:1",
                   "--fail-event", "launcher://mc-stdout:1", "--fail-event", "launcher://done:2"});
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
    auto started = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["errorMessage"], "Клиент запущен");
    auto fault = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(fault) << sh.stderr_text();
    EXPECT_EQ(*fault, json({{"ok", false},
                            {"errorCode", "LAUNCHER_FAULT"},
                            {"errorMessage",
                             "Сбой лаунчера при наблюдении за игрой: проверочный сбой события "
                             "launcher://done №2"},
                            {"pid", result["pid"]}}));
    EXPECT_EQ(sh.call("running_pid")["ok"], 0);
    auto panics = panic_lines(net);
    for (std::string_view want : {"[panic] progress: проверочный сбой события launcher://progress №1",
                                  "[panic] game-exit-watch: проверочный сбой события launcher://done №2"})
        EXPECT_TRUE(has_line_starting(panics, want)) << want << "\n" << json(panics);
    for (std::string_view thread : {"[panic] game-load", "[panic] game-stdout"})
        EXPECT_FALSE(has_line_starting(panics, thread)) << thread << "\n" << json(panics);
    auto dropped = dropped_events(net);
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::string>{"launcher://game-load №1", "launcher://mc-stdout №1"}));
    EXPECT_NE(sh.stderr_text().find("[panic] game-exit-watch: "), std::string::npos);
    // The launcher still launches: the next run starts and is stopped normally.
    json again = launch(sh, session);
    ASSERT_TRUE(again.contains("pid")) << again;
    EXPECT_EQ(sh.finish(), 0);
}

// A fault in the crash watcher ends that watcher only: the exit is still classified and told.
TEST(GameRun, AFaultInTheCrashWatcherLeavesTheExitReported) {
    DemoNetwork net;
    ShellProcess sh = net.shell("crash:crash-demo.txt|sleep:1500|exit:1", {},
                                {"--fail-event", "launcher://crash-caught:1"});
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result;
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["errorCode"], "CLIENT_CRASHED");
    EXPECT_EQ((*done)["exitCode"], "1");
    EXPECT_EQ(panic_lines(net), std::vector<std::string>{});
    EXPECT_EQ(dropped_events(net), std::vector<std::string>{"launcher://crash-caught №1"});
    EXPECT_EQ(sh.call("running_pid")["ok"], 0);
    EXPECT_EQ(sh.finish(), 0);
}

// One failed emission loses only that event: the output reader, the readiness ticker and the
// crash watcher go on with the run, and the log counts what was lost.
TEST(GameRun, AFailedEmissionLosesOnlyThatEvent) {
    DemoNetwork net;
    ShellProcess sh = net.shell(
        "print:first line|print:second line|print:[12:00:00] [main/INFO]: ModLauncher running|"
        "load:{\"bars\":[{\"label\":\"Mod loading\",\"current\":1,\"total\":3}]}|crash:one.txt|sleep:300|"
        "crash:two.txt|sleep:1500|exit:1",
        {},
        {"--fail-event", "launcher://mc-stdout:1", "--fail-event", "launcher://game-load:1", "--fail-event",
         "launcher://crash-caught:1"});
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
    for (const char* want : {"second line", "[12:00:00] [main/INFO]: ModLauncher running"}) {
        auto line = sh.wait_payload("launcher://mc-stdout", 60s);
        ASSERT_TRUE(line) << sh.stderr_text();
        EXPECT_EQ((*line)["line"], want);
    }
    // The ticker's first event was lost; later ones carry the stage the load line moved to.
    std::string stage;
    for (int i = 0; i < 40 && stage != "mods"; ++i) {
        auto load = sh.wait_payload("launcher://game-load", 60s);
        ASSERT_TRUE(load) << sh.stderr_text();
        stage = (*load)["stage"]["id"];
    }
    EXPECT_EQ(stage, "mods");
    fs::path reports = net.home.data_dir() / "instances/alpha/.minecraft/crash-reports";
    auto caught = sh.wait_payload("launcher://crash-caught", 60s);
    ASSERT_TRUE(caught);
    EXPECT_EQ((*caught)["crashFile"], (reports / "two.txt").string());
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["errorCode"], "CLIENT_CRASHED");
    EXPECT_EQ((*done)["exitCode"], "1");
    EXPECT_FALSE(sh.wait_payload("launcher://crash-caught", 1s));
    EXPECT_EQ(sh.finish(), 0);

    auto dropped = dropped_events(net);
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, (std::vector<std::string>{"launcher://crash-caught №1", "launcher://game-load №1",
                                                 "launcher://mc-stdout №1"}));
    EXPECT_NE(
        file_text(net.home.data_dir() / "logs/launcher.log").find("(сбоев отправки с запуска лаунчера: 3)"),
        std::string::npos);
    EXPECT_EQ(panic_lines(net), std::vector<std::string>{});
}

std::string from_hex(std::string_view h) {
    std::string out;
    if (h.starts_with("x")) h.remove_prefix(1);
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

std::string to_hex(std::string_view s) {
    std::string out = "x";
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

// The test game's "leak" lines as the interface got them; answers the access token, the broker
// secret and the GAME token that the game printed (each line also carries it in hexadecimal).
std::vector<std::string> leaked_secrets(ShellProcess& sh, const json& session) {
    std::vector<std::string> secrets;
    for (const char* what : {"api", "secret", "game"}) {
        std::optional<json> line;
        for (int i = 0; i < 100; ++i) {
            line = sh.wait_payload("launcher://mc-stdout", 60s);
            if (!line || (*line)["line"].get<std::string>().starts_with("[testgame] leak ")) break;
        }
        if (!line) {
            ADD_FAILURE() << "no leak line for " << what << "\n" << sh.stderr_text();
            break;
        }
        std::string text = (*line)["line"];
        std::string head = std::string("[testgame] leak ") + what + " *** ";
        EXPECT_TRUE(text.starts_with(head)) << text;
        secrets.push_back(from_hex(text.substr(std::min(text.size(), head.size()))));
        EXPECT_EQ(text, head + to_hex(secrets.back()));
    }
    EXPECT_EQ(secrets, (std::vector<std::string>{session["accessToken"], secrets.size() > 1 ? secrets[1] : "",
                                                 "demo-game-token"}));
    if (secrets.size() > 1) {
        EXPECT_EQ(secrets[1].size(), 32u);
    }
    return secrets;
}

// Every file below `root` that holds one of `secrets`, as "<path>: <secret>".
std::vector<std::string> files_holding(const fs::path& root, const std::vector<std::string>& secrets) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::string text = file_text(e.path());
        for (const auto& s : secrets)
            if (!s.empty() && text.find(s) != std::string::npos) out.push_back(e.path().string() + ": " + s);
    }
    return out;
}

fs::perms mode_of(const fs::path& p) {
    return fs::symlink_status(p).permissions();
}

// The JVM dies of a real fatal error. Its error file, which holds the whole command line, reaches
// the crash screen masked, readable by the player alone; afterwards no file of the data folder
// (the game folder is one of its) holds a secret of the launch.
TEST(GameRun, AJvmCrashReportsItsErrorFileWithoutTheLaunchsSecrets) {
    DemoNetwork net;
    ShellProcess sh = net.shell("leak|jvmcrash");
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
    auto secrets = leaked_secrets(sh, session);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done) << sh.stderr_text();
    EXPECT_EQ((*done)["errorCode"], "CLIENT_CRASHED");
    EXPECT_EQ((*done)["exitCode"], "signal");
    fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
    fs::path file = game / fmt::format("hs_err_pid{}.log", result["pid"].get<uint32_t>());
    EXPECT_EQ((*done)["crashFile"], file.string());
    std::string tail = done->value("stderrTail", "");
    EXPECT_NE(tail.find("A fatal error has been detected by the Java Runtime Environment"), std::string::npos)
        << tail;
    // The file is longer than the 400 lines the crash screen gets; its command line is masked.
    EXPECT_NE(tail.find("[дальше обрезано — полностью в файле отчёта]"), std::string::npos);
    std::string text = file_text(file);
    EXPECT_NE(text.find("\njvm_args: -javaagent:"), std::string::npos);
    // Only the token's value goes: the options after it, which support reads, stay.
    auto line_of = [&text](std::string_view head) {
        size_t at = text.find(head);
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at + 1) - at);
    };
    for (std::string line : {line_of("\nCommand Line: "), line_of("\njvm_args: ")}) {
        EXPECT_NE(line.find(" -Dcorvesta.session.token=*** "), std::string::npos) << line;
        for (const char* kept : {" -Xms", " -Xmx", " -XX:ErrorFile="})
            EXPECT_NE(line.find(kept), std::string::npos) << kept << " in " << line;
    }
    EXPECT_NE(line_of("\nCommand Line: ").find(" corvesta.testgame.TestGame --username "), std::string::npos)
        << line_of("\nCommand Line: ");
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(game / ".cv-jvm-errors"), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(game / ".cv-jvm-errors"));
    EXPECT_EQ(sh.finish(), 0);
    EXPECT_EQ(files_holding(net.home.data_dir(), secrets), std::vector<std::string>{});
}

// An error folder the launcher did not make, another user's (open to all or closed to the player)
// or a link there, gets no error file: the JVM is not pointed into it, writes into the game folder
// instead, and the exit masks the file there. What was planted keeps its owner, mode and emptiness.
TEST(GameRun, AJvmErrorFolderNotTheLaunchersOwnGetsNoErrorFile) {
    const std::string kJvmErrorFolderName = ".cv-jvm-errors";
    struct Case {
        std::string name;
        unsigned mode;    // of the planted folder (or the link's target)
        bool link;        // a link in the folder's place, to a folder outside
        bool needs_root;  // giving it away to another user
    };
    std::vector<Case> cases = {
        {"another user's folder open to all", 0777, false, true},
        {"another user's folder closed to the player", 0700, false, true},
        {"another user's link to a folder outside", 0777, true, true},
        {"the player's link to a folder outside", 0700, true, false},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        DemoNetwork net;
        const fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
        const fs::path planted = game / kJvmErrorFolderName;
        const fs::path place = c.link ? net.home.root() / "elsewhere" : planted;
        fs::create_directories(place);
        fs::create_directories(game);
        if (c.link) fs::create_directory_symlink(place, planted);
        if (c.needs_root) {
            ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0);
            ASSERT_EQ(::chown(place.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);

        ShellProcess sh = net.shell("leak|jvmcrash");
        json result = launch(sh, demo_sign_in(sh));
        ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
        ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
        auto done = sh.wait_payload("launcher://done", 60s);
        ASSERT_TRUE(done) << sh.stderr_text();
        const fs::path file = game / fmt::format("hs_err_pid{}.log", result["pid"].get<uint32_t>());
        EXPECT_EQ((*done)["crashFile"], file.string());
        std::string text = file_text(file);
        EXPECT_NE(text.find(" -Dcorvesta.session.token=*** "), std::string::npos) << text.substr(0, 2000);
        // The JVM was never pointed there: its flags would name the folder.
        EXPECT_EQ(text.find(kJvmErrorFolderName), std::string::npos);
        EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(sh.finish(), 0);
        EXPECT_NE(file_text(net.home.data_dir() / "logs/launcher.log")
                      .find("[game] папка для файла ошибки JVM не готова: "),
                  std::string::npos);
        EXPECT_TRUE(fs::is_empty(place));
        EXPECT_EQ(fs::is_symlink(planted), c.link);
        struct stat st {};
        ASSERT_EQ(::stat(place.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.needs_root ? 65534u : ::geteuid());
    }
}

// A game that prints what the launcher gave it: the interface, the done event, the saved log and
// the launcher's own output get the lines without the launch's secrets, and the saved log and
// the logs folder are the player's alone even under an open umask.
TEST(GameRun, TheGamesLinesAreKeptWithoutTheLaunchsSecrets) {
    DemoNetwork net;
    // A saved log an older version left open to others goes private with its folder.
    fs::path older_log = net.home.data_dir() / "logs/launcher_20200101-120000.log";
    write_text(older_log, "[testgame] an older run's lines\n");
    fs::permissions(older_log.parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read |
                                                 fs::perms::others_exec);
    fs::permissions(older_log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read);
    mode_t umask_before = ::umask(0);
    ShellProcess sh = net.shell("leak|print:after the leak|sleep:300|exit:2");
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
    auto secrets = leaked_secrets(sh, session);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["exitCode"], "2");
    std::string tail = done->value("stderrTail", "");
    EXPECT_NE(tail.find("[testgame] leak game *** x"), std::string::npos) << tail;

    std::string shown;
    for (const auto& l : sh.other_lines())
        if (l.value("event", "") == "launcher://mc-stdout")
            shown += l["payload"]["line"].get<std::string>() + "\n";
    json saved = sh.call("save_log", {{"content", shown}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    fs::path logs = net.home.data_dir() / "logs";
    EXPECT_EQ(fs::path(saved["ok"].get<std::string>()).parent_path(), logs);
    EXPECT_EQ(mode_of(saved["ok"].get<std::string>()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(logs), fs::perms::owner_all);
    EXPECT_EQ(mode_of(logs / "launcher.log"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode_of(older_log), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(sh.finish(), 0);
    ::umask(umask_before);

    // The sign-in's answer carries the account's token to the interface; no event does.
    for (const auto& s : secrets) {
        for (const auto& l : sh.written_lines())
            if (l.starts_with("{\"event\":")) {
                EXPECT_EQ(l.find(s), std::string::npos) << l;
            }
        EXPECT_EQ(sh.stderr_text().find(s), std::string::npos) << s;
    }
    EXPECT_EQ(files_holding(net.home.data_dir(), secrets), std::vector<std::string>{});
}

// The forms the test game prints a token in (tokenforms), as an independent reading has them.
std::vector<std::string> printed_forms(const std::string& token) {
    std::string url, slash, gson;
    for (char c : token) {
        bool plain =
            std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '*';
        url += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
        slash += c == '/' ? std::string("\\/") : std::string(1, c);
        gson += c == '=' ? std::string("\\u003d") : std::string(1, c);
    }
    return {token, url, slash, gson};
}

// The forms of `token` that `text` holds, by name.
std::vector<std::string> forms_in(const std::string& text, const std::vector<std::string>& forms) {
    std::vector<std::string> out;
    for (const auto& f : forms)
        if (text.find(f) != std::string::npos) out.push_back(f);
    return out;
}

// The broker renews the GAME token while the game runs (its first token already expires within
// the renewal window); the game prints the renewed one without a key, in the forms mods print a
// token in, and in a crash report. No form reaches the screens, the echo, the saved log or a
// report, and no file the launcher wrote.
TEST(GameRun, ARenewedGameTokenIsMaskedWhereverTheGamesOutputGoes) {
    DemoNetwork net;
    const std::string renewed = "renewedGameTok-4f2a9c/x+y=z";
    const auto forms = printed_forms(renewed);
    ASSERT_EQ(forms.size(), 4u);
    net.api.reply(
        "POST", "/api/v1/yggdrasil/sessionserver/mint",
        fakenet::Reply::json(
            {{"accessToken", "demo-game-token"}, {"clientToken", "demo-client"}, {"expiresInSec", 60}}));
    fakenet::Reply session_refresh = net.reply_of({{"file", "api/authenticate.json"}});
    net.api.on("POST", "/api/v1/yggdrasil/authserver/refresh", [&](const fakenet::Seen& s) {
        if (s.json_body().value("accessToken", "") != "demo-game-token") return session_refresh;
        return fakenet::Reply::json({{"accessToken", renewed}, {"clientToken", "demo-client"}});
    });
    ShellProcess sh = net.shell("tokenforms:renewed.txt|sleep:1500|exit:1");
    json session = demo_sign_in(sh);
    json result = launch(sh, session);
    ASSERT_TRUE(result.contains("pid")) << result << sh.stderr_text();
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    auto caught = sh.wait_payload("launcher://crash-caught", 60s);
    ASSERT_TRUE(caught) << sh.stderr_text();
    auto done = sh.wait_payload("launcher://done", 60s);
    ASSERT_TRUE(done) << sh.stderr_text();
    EXPECT_EQ((*done)["errorCode"], "CLIENT_CRASHED");
    // The game had the renewed token, not the first one.
    bool renewal_asked = false;
    for (const auto& r : net.api.requests_to("/api/v1/yggdrasil/authserver/refresh"))
        renewal_asked = renewal_asked || r.json_body().value("accessToken", "") == "demo-game-token";
    EXPECT_TRUE(renewal_asked);

    std::string shown;
    for (const auto& l : sh.other_lines())
        if (l.value("event", "") == "launcher://mc-stdout")
            shown += l["payload"]["line"].get<std::string>() + "\n";
    EXPECT_NE(shown.find("[testgame] bare *** end\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[testgame] url *** end\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("java.lang.IllegalStateException: session *** refused\n"), std::string::npos)
        << shown;
    EXPECT_EQ(forms_in(shown, forms), std::vector<std::string>{});
    EXPECT_NE(
        (*caught)["stderrTail"].get<std::string>().find("Caused by: java.lang.IllegalStateException: ***"),
        std::string::npos)
        << *caught;
    EXPECT_EQ(forms_in(caught->dump(), forms), std::vector<std::string>{});
    EXPECT_EQ(forms_in(done->dump(), forms), std::vector<std::string>{});

    // What the interface keeps may hold a line from elsewhere: the saved log and a report still
    // carry no form of it.
    json saved = sh.call("save_log", {{"content", shown + "kept " + renewed + " line\n"}});
    ASSERT_TRUE(saved.contains("ok")) << saved;
    EXPECT_EQ(forms_in(file_text(saved["ok"].get<std::string>()), forms), std::vector<std::string>{});
    json report = {{"stage", "GAME"},
                   {"code", "CLIENT_CRASHED"},
                   {"detail", (*done)["stderrTail"].get<std::string>() + "\nsession " + forms[1]}};
    EXPECT_EQ(sh.call("report_failure", {{"report", report}, {"accessToken", session["accessToken"]}})["ok"],
              nullptr);
    auto sent = net.api.requests_to("/api/v1/launcher/failures");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(forms_in(sent[0].body, forms), std::vector<std::string>{});
    EXPECT_EQ(sh.finish(), 0);
    EXPECT_EQ(forms_in(sh.stderr_text(), forms), std::vector<std::string>{});
    for (const auto& l : sh.written_lines())
        if (l.starts_with("{\"event\":")) {
            EXPECT_EQ(forms_in(l, forms), std::vector<std::string>{}) << l;
        }
    // The game's own report is the game's; nothing the launcher wrote holds the token.
    fs::path own = net.home.data_dir() / "instances/alpha/.minecraft/crash-reports/renewed.txt";
    std::vector<std::string> holding;
    for (const auto& f : files_holding(net.home.data_dir(), forms))
        if (!f.starts_with(own.string() + ":")) holding.push_back(f);
    EXPECT_EQ(holding, std::vector<std::string>{});
}

// A game that outlived its launcher crashes into a raw error file, the token in its command line:
// the next start of the launcher masks it, before any launch.
TEST(GameRun, ARawErrorFileOfAGameThatOutlivedItsLauncherIsMaskedAtTheNextStart) {
    DemoNetwork net;
    fs::path game = net.home.data_dir() / "instances/alpha/.minecraft";
    std::string token;
    pid_t pid = 0;
    // The orphaned JVM comes to this process, which reaps it (the system's init may not).
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        ShellProcess first = net.shell("sleep:1500|jvmcrash");
        json session = demo_sign_in(first);
        token = session["accessToken"];
        json result = launch(first, session);
        ASSERT_TRUE(result.contains("pid")) << result << first.stderr_text();
        pid = result["pid"].get<pid_t>();
        ASSERT_TRUE(first.wait_payload("launcher://done", 60s));
        first.kill_now();
    }
    // The orphaned JVM ends by itself; it is ended here should it not.
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the JVM did not crash";
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const std::string name = fmt::format("hs_err_pid{}.log", pid);
    ASSERT_TRUE(fs::exists(game / ".cv-jvm-errors" / name));
    ASSERT_NE(file_text(game / ".cv-jvm-errors" / name).find(token), std::string::npos);

    ShellProcess next = net.shell("exit:0");
    EXPECT_NE(next.call("running_pid").value("ok", json(-1)), json(-1));
    EXPECT_FALSE(fs::exists(game / ".cv-jvm-errors" / name));
    std::string text = file_text(game / name);
    EXPECT_NE(text.find(" -Dcorvesta.session.token=*** "), std::string::npos);
    EXPECT_EQ(mode_of(game / name), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(next.stderr_text().find("[game] файлы ошибки JVM игр, переживших прошлый запуск лаунчера, "
                                      "замаскированы: 1"),
              std::string::npos)
        << next.stderr_text();
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(files_holding(net.home.data_dir(), {token}), std::vector<std::string>{});
}

}  // namespace
