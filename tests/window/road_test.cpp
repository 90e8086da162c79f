// The player's road in the real window on the demo network exactly as `make demo` serves it:
// sign-in by password, the catalog, a server card, install and start of the test game, its load
// and run, stop; then a start that runs out of memory, the crash screen and its saved report.
// The page is driven as a player drives it; commands only look.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/temp_home.hpp"
#include "window/served_demo_network.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;

namespace {

// The "launcher://done" payloads recorded so far.
std::vector<json> done_payloads(LauncherWindow& w) {
    std::vector<json> out;
    for (const auto& e : w.events())
        if (e.value("event", "") == "launcher://done") out.push_back(e["payload"]);
    return out;
}

json page_state(LauncherWindow& w) {
    return w.eval("return { path: location.pathname, body: document.body.innerText };").value("ok", json());
}

}  // namespace

TEST(WindowRoad, DemoNetworkFromSignInToGameExitAndCrashReport) {
    TempHome home;
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    // The player's download folder, named as their desktop names it.
    const fs::path downloads = home.home() / "Загрузки";
    write_text(home.config_home() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n");
    // The test game reads its script at each start: the demo's own load road first.
    const fs::path script = home.root() / "testgame-script.txt";
    write_text(script, read_text(fs::path(CORVESTA_FIXTURES_DIR) / "demo/testgame-road.txt"));

    PrivateSessionBus bus;
    auto env = launcher_env(home.env(), bus, home.root() / "run");
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = net.origin();
    env["TESTGAME_SCRIPT"] = "@" + script.string();
    LauncherWindow w(env);
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    // A check that fails while the game runs must not leave it behind.
    struct EndGame {
        LauncherWindow& w;
        ~EndGame() { w.call("kill_minecraft", json::object(), 10s); }
    } end_game{w};
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();

    // Sign-in: typed login and password; the captcha is solved on the way.
    ASSERT_TRUE(w.wait_true(
        "!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')", 60s))
        << page_state(w);
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-sign-in.png"));
    ASSERT_TRUE(w.type("#lf-login", "demo"));
    ASSERT_TRUE(w.type("#lf-pwd", "demo"));
    ASSERT_TRUE(w.click("[data-submit]"));
    ASSERT_TRUE(w.wait_true("location.pathname === '/catalog'", 60s)) << page_state(w) << w.stderr_text();

    // The catalog lists both demo servers; the player opens the first one's card.
    ASSERT_TRUE(
        w.wait_true("document.querySelector('[data-card=\"alpha\"]') && "
                    "document.querySelector('[data-card=\"beta\"]')"))
        << page_state(w);
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-catalog.png"));
    ASSERT_TRUE(w.click("[data-card=\"alpha\"]"));
    const std::string play_ready =
        "location.pathname === '/card/alpha' && document.querySelector('[data-play]:not([disabled])')"
        " && document.querySelector('[data-play]').textContent.trim() === 'Играть'";
    ASSERT_TRUE(w.wait_true(play_ready)) << page_state(w);

    // Play: the launch screen installs the build and starts the game.
    w.record_events();
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(
        w.wait_true("location.pathname === '/download/alpha' && "
                    "document.querySelectorAll('[data-stage]').length === 5"))
        << page_state(w);
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-install.png"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-started]')", 180s))
        << page_state(w) << w.stderr_text();
    std::vector<json> done = done_payloads(w);
    ASSERT_EQ(done.size(), 1u) << done.size();
    EXPECT_EQ(done[0]["ok"], true) << done[0];
    EXPECT_EQ(done[0]["errorMessage"], "Клиент запущен") << done[0];
    // The demo's few small files, the check, Java and the start fit inside one or two samples of
    // the progress; the last progress before the start is still its final state, with every file
    // counted, and the screen's rail, heading and counts end where the game is.
    json last_progress;
    for (const auto& e : w.events()) {
        const std::string name = e.value("event", "");
        if (name == "launcher://done") break;
        if (name == "launcher://progress") last_progress = e["payload"];
    }
    ASSERT_TRUE(last_progress.is_object()) << w.events().dump().substr(0, 4000);
    EXPECT_EQ(last_progress["stage"], "launch") << last_progress;
    EXPECT_GT(last_progress.value("totalFiles", 0), 0) << last_progress;
    EXPECT_EQ(last_progress["doneFiles"], last_progress["totalFiles"]) << last_progress;
    EXPECT_EQ(last_progress["downloadedBytes"], last_progress["totalBytes"]) << last_progress;
    EXPECT_TRUE(w.wait_true("document.querySelector('[data-percent=\"100\"]')")) << page_state(w);
    json rail = w.eval(R"(
        const t = (s) => document.querySelector(s)?.textContent.trim().replace(/\s+/g, ' ') ?? null;
        return { head: t('.panel .head'), meta: t('.meta-line'),
                 done: [...document.querySelectorAll('[data-stage]')].map((li) => li.classList.contains('done')),
                 current: document.querySelectorAll('[data-stage].current').length };)")["ok"];
    EXPECT_EQ(rail["head"], "// Запуск стадия 5 из 5") << rail;
    EXPECT_EQ(rail["done"], json({true, true, true, true, true})) << rail;
    EXPECT_EQ(rail["current"], 0) << rail;
    const std::string files = fmt::format("файлов: {} / {}", last_progress.value("totalFiles", 0),
                                          last_progress.value("totalFiles", 0));
    EXPECT_NE(rail.value("meta", "").find(files), std::string::npos) << rail;
    EXPECT_NE(rail.value("meta", "").find("стадия: Запуск"), std::string::npos) << rail;

    // The game loads along the demo's road and reports ready; the screen shows it running.
    ASSERT_TRUE(w.wait_event("launcher://game-ready", 60s)) << w.events().dump().substr(0, 4000);
    size_t loads = 0;
    for (const auto& e : w.events()) loads += e.value("event", "") == "launcher://game-load";
    EXPECT_GT(loads, 0u);
    json running = page_state(w);
    const std::string body = running.value("body", "");
    EXPECT_EQ(running["path"], "/download/alpha");
    EXPECT_NE(body.find("Клиент запущен"), std::string::npos) << body;
    EXPECT_NE(body.find("● Игра запущена"), std::string::npos) << body;
    json pid = w.call("running_pid");
    EXPECT_EQ(pid["ok"], done[0]["pid"]) << pid;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-running.png"));

    // Stop: the game ends at the player's word and the card is back, ready for the next start.
    ASSERT_TRUE(w.click("button", "Закрыть игру"));
    ASSERT_TRUE(w.wait_event("launcher://done", 60s, 2));
    json stopped = done_payloads(w)[1];
    EXPECT_EQ(stopped["ok"], true) << stopped;
    EXPECT_EQ(stopped["pid"], done[0]["pid"]) << stopped;
    ASSERT_TRUE(w.wait_true(play_ready)) << page_state(w);
    EXPECT_EQ(w.call("running_pid"), json({{"ok", 0}}));
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-card.png"));

    // The next start runs out of memory: the crash screen tells so.
    write_text(
        script,
        "print:[12:00:00] [main/INFO]: ModLauncher running|"
        "eprint:Exception in thread \"Render thread\" java.lang.OutOfMemoryError: Java heap space|exit:1");
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(
        w.wait_true("location.pathname === '/error/crashed' && document.querySelector('[data-crash]')", 120s))
        << page_state(w) << w.stderr_text();
    ASSERT_TRUE(w.wait_event("launcher://done", 60s, 4));
    json crashed = done_payloads(w)[3];
    EXPECT_EQ(crashed["ok"], false) << crashed;
    EXPECT_EQ(crashed["exitCode"], "1") << crashed;
    json crash = w.eval(R"(
        const t = (s) => document.querySelector(s)?.textContent.trim() ?? null;
        return { kind: document.querySelector('[data-crash]').dataset.kind, tag: t('[data-code-tag]'),
                 title: t('[data-title]'), meta: t('[data-meta]') };)")["ok"];
    EXPECT_EQ(crash["kind"], "oom") << crash;
    EXPECT_EQ(crash["tag"], "CRASH · java.lang.OutOfMemoryError") << crash;
    EXPECT_EQ(crash["title"], "Сборке не хватило памяти") << crash;
    EXPECT_NE(crash["meta"].get<std::string>().find("exit 1"), std::string::npos) << crash;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-crash.png"));

    // "Сохранить .txt" puts the report into the download folder; the button says so and where.
    ASSERT_TRUE(w.click("[data-details-toggle]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-save]')"));
    EXPECT_EQ(w.eval("return document.querySelector('[data-save]').textContent.trim();")["ok"],
              "Сохранить .txt");
    ASSERT_TRUE(w.click("[data-save]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-save=\"ok\"]')"))
        << read_text(home.data_dir() / "logs/launcher.log");
    json shown = w.eval(
        "const b = document.querySelector('[data-save]'); return { label: b.textContent.trim(), note: "
        "b.title };")["ok"];
    EXPECT_EQ(shown["label"], "Сохранено ✓") << shown;
    const std::string note = shown.value("note", "");
    ASSERT_TRUE(note.starts_with("Сохранено в ")) << note;
    fs::path saved = note.substr(std::string("Сохранено в ").size());
    EXPECT_EQ(saved.parent_path(), downloads) << saved;
    EXPECT_TRUE(std::regex_match(saved.filename().string(),
                                 std::regex(R"(corvesta-crash-alpha-\d{4}(-\d\d){5}\.txt)")))
        << saved;
    std::string report = read_text(saved);
    EXPECT_TRUE(report.starts_with("Corvesta Launcher — crash report\n")) << report;
    for (const char* line :
         {"Сборка:  alpha\n", "Код:     CLIENT_CRASHED\n", "Exit:    1\n", "java.lang.OutOfMemoryError"})
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "road-crash-saved.png"));

    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}
