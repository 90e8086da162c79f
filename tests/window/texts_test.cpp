// What the player reads in the real window on the demo network, where it used to be untrue here:
// a sign-in without a network, a paused game log, the tray row without a tray, the memory legend
// and the uninstaller's texts on this system. Screenshots at the player's window sizes.
#include <gtest/gtest.h>

#include "fakenet/fakenet.hpp"
#include "support/temp_home.hpp"
#include "window/demo_launcher.hpp"
#include "window/served_demo_network.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;
namespace fakenet = corvesta::fakenet;

namespace {

std::string text_of(LauncherWindow& w, const std::string& selector) {
    return w.eval("return document.querySelector(" + json(selector).dump() + ")?.textContent.trim() ?? null;")
        .value("ok", "");
}

// The launcher on the demo network, started by each test with the environment it needs.
class WindowTexts : public ::testing::Test {
  protected:
    LauncherWindow& open(std::map<std::string, std::string> extra = {}) {
        net = std::make_unique<ServedDemoNetwork>(home.root() / "demo");
        EXPECT_FALSE(net->origin().empty());
        l = std::make_unique<DemoLauncher>(home, net->origin(), std::move(extra));
        EXPECT_TRUE(l->ready()) << l->w->stderr_text();
        return *l->w;
    }
    void TearDown() override { l.reset(); }
    TempHome home;
    std::unique_ptr<ServedDemoNetwork> net;
    std::unique_ptr<DemoLauncher> l;
};

}  // namespace

// The network is gone before «Войти»: the captcha box and the line under the password say so in
// Russian, whole; libcurl's words are there on demand. The browser way fails the same way and
// sends the player to no other way that needs the same server.
TEST_F(WindowTexts, SignInWithoutANetworkSaysSoAndSendsNowhereElse) {
    LauncherWindow& w = open();
    ASSERT_TRUE(w.wait_true("document.querySelector('#lf-login')")) << page_text(w);
    net->stop();

    ASSERT_TRUE(l->sign_in()) << page_text(w);
    ASSERT_TRUE(w.wait_true("document.querySelector('.auth-banner[data-code]')", 60s)) << page_text(w);
    json seen = w.eval(R"(
        const sub = document.querySelector('.pwd-err');
        return { code: document.querySelector('.auth-banner').dataset.code,
                 captcha: document.querySelector('.captcha-label').textContent.trim(),
                 details: document.querySelector('.captcha-btn').title,
                 subtitle: sub.textContent.trim(), cut: sub.scrollWidth > sub.clientWidth };)")["ok"];
    EXPECT_EQ(seen["code"], "CAPTCHA_UNAVAILABLE") << seen;
    EXPECT_EQ(seen["captcha"], "Нет связи с сервером") << seen;
    EXPECT_EQ(seen["subtitle"], "Нет связи с сервером") << seen;
    EXPECT_EQ(seen["cut"], false) << seen;
    EXPECT_NE(seen.value("details", "").find("Couldn't connect to server"), std::string::npos) << seen;
    std::string text = page_text(w);
    EXPECT_EQ(text.find("connect"), std::string::npos) << text;
    shots_at_player_sizes(*l, "i61t-sign-in-offline");

    ASSERT_TRUE(w.click("button", "Войти через браузер"));
    ASSERT_TRUE(
        w.wait_true("document.querySelector('.auth-banner[data-code=\"BROWSER_LOGIN_FAILED\"]') && "
                    "!document.body.innerText.includes('Открываем браузер')"))
        << page_text(w);
    text = page_text(w);
    EXPECT_EQ(text.find("паролем"), std::string::npos) << text;
    EXPECT_EQ(text_of(w, ".pwd-err"), "Проверь интернет-соединение.") << text;
    shots_at_player_sizes(*l, "i61t-sign-in-offline-browser");
}

// A game printing a thousand lines a second: the paused log keeps the rows under the pointer
// while the store turns its 2,000 lines over, and says how many came meanwhile; once the game
// has ended the log no longer says it is live.
TEST_F(WindowTexts, APausedGameLogHoldsItsRowsAndAnEndedOneIsNotLive) {
    LauncherWindow& w = open({{"TESTGAME_SCRIPT", "flood:1000:60|hang"}});
    struct EndGame {
        LauncherWindow& w;
        ~EndGame() { w.call("kill_minecraft", json::object(), 10s); }
    } end_game{w};
    ASSERT_TRUE(l->on_card()) << page_text(w);
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-started]')", 180s)) << page_text(w);
    ASSERT_TRUE(w.click("button", "Открыть логи"));
    ASSERT_TRUE(
        w.wait_true("location.pathname === '/debug' && "
                    "document.querySelector('[data-filter=\"all\"]').textContent.trim() === 'ALL · 2000'",
                    60s))
        << page_text(w);
    EXPECT_EQ(w.eval("return document.querySelector('[data-stream]')?.dataset.stream;")["ok"], "LIVE");

    ASSERT_TRUE(w.click("button", "Пауза"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-stream=\"PAUSED\"]')")) << page_text(w);
    // The row at the view's top edge and where it stands, as the player sees it.
    const std::string top_row = R"(
        const box = document.querySelector('[data-log]'), edge = box.getBoundingClientRect().top + 12;
        const row = [...box.querySelectorAll('.line')].find((r) => r.getBoundingClientRect().bottom > edge);
        return { id: row?.dataset.id ?? null, y: row ? Math.round(row.getBoundingClientRect().top) : null,
                 all: document.querySelector('[data-filter="all"]').textContent.trim() };)";
    json before = w.eval(top_row)["ok"];
    ASSERT_TRUE(before["id"].is_string()) << before;
    // Three seconds of output: the store has turned over and more.
    ASSERT_TRUE(w.wait_true("Number(document.querySelector('[data-arrived]')?.dataset.arrived) >= 3000", 30s))
        << page_text(w);
    json after = w.eval(top_row)["ok"];
    EXPECT_EQ(after, before);
    const std::string note = text_of(w, "[data-arrived]");
    EXPECT_TRUE(note.starts_with("↓ новых строк: ")) << note;
    json blocked = shots_at_player_sizes(*l, "i61t-game-log-paused");
    for (auto& [size, list] : blocked.items()) EXPECT_EQ(list, json::array()) << size;

    // The note follows again; then the game ends and the log says so.
    ASSERT_TRUE(w.click("[data-arrived]"));
    ASSERT_TRUE(w.wait_true(
        "document.querySelector('[data-stream=\"LIVE\"]') && !document.querySelector('[data-arrived]')"))
        << page_text(w);
    ASSERT_TRUE(w.click("[data-kill]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-stream=\"ENDED\"]')", 30s)) << page_text(w);
    EXPECT_EQ(page_text(w).find("LIVE"), std::string::npos);
    shots_at_player_sizes(*l, "i61t-game-log-ended");
}

// Under this display no tray icon can be made: the tray row says what the cross does here.
TEST_F(WindowTexts, WithoutATrayTheSettingsSayWhatTheCrossDoes) {
    LauncherWindow& w = open();
    ASSERT_TRUE(l->sign_in()) << page_text(w);
    ASSERT_TRUE(w.wait_true("location.pathname === '/catalog'", 60s)) << page_text(w);
    EXPECT_NE(w.stderr_text().find("[tray] не удалось создать иконку в трее: "), std::string::npos);
    ASSERT_TRUE(w.click("[aria-label=\"Настройки лаунчера\"]"));
    const std::string line = "[data-opt=\"minimizeToTray\"] .opt-notes > span";
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-opt=\"minimizeToTray\"]')")) << page_text(w);
    ASSERT_TRUE(w.wait_true("!document.querySelector(" + json(line).dump() +
                            ").textContent.includes('Крестик прячет окно')"))
        << text_of(w, line);
    EXPECT_EQ(text_of(w, line),
              "Значка в трее здесь нет: крестик свернёт окно, а если свернуть его нельзя — "
              "закроет лаунчер.");
    // The note it replaced keeps its room in the same place, so the late answer moved nothing.
    json kept = w.eval(R"(
        const notes = document.querySelectorAll('[data-opt="minimizeToTray"] .opt-notes > span');
        if (notes.length !== 2) return null;
        const [shown, kept] = [...notes].map((n) => n.getBoundingClientRect());
        return {text: notes[1].textContent, sameTop: shown.top === kept.top,
                holds: notes[0].parentElement.getBoundingClientRect().bottom >= Math.max(shown.bottom, kept.bottom)};
    )")["ok"];
    ASSERT_TRUE(kept.is_object()) << kept.dump();
    EXPECT_NE(kept["text"].get<std::string>().find("Крестик прячет окно"), std::string::npos) << kept.dump();
    EXPECT_TRUE(kept["sameTop"].get<bool>() && kept["holds"].get<bool>()) << kept.dump();
    json blocked = shots_at_player_sizes(*l, "i61t-settings-no-tray");
    for (auto& [size, list] : blocked.items()) EXPECT_EQ(list, json::array()) << size;
}

// The memory picker's legend names what keeps the rest on this system.
TEST_F(WindowTexts, TheMemoryLegendNamesThisSystem) {
    LauncherWindow& w = open();
    ASSERT_TRUE(l->on_card()) << page_text(w);
    ASSERT_TRUE(w.click(".settings-link"));
    ASSERT_TRUE(w.wait_true("document.querySelector('.legend')?.textContent.includes('остаётся')"))
        << page_text(w);
    const std::string legend = text_of(w, ".legend");
    EXPECT_NE(legend.find(" остаётся системе, программам и самой Java"), std::string::npos) << legend;
    EXPECT_EQ(legend.find("Windows"), std::string::npos) << legend;
    shots_at_player_sizes(*l, "i61t-server-settings-memory");
}

// The uninstaller names what it removes here, and knows the log's real path for its failure screen.
TEST(WindowUninstallTexts, TheUninstallerSaysWhatGoesAndWhereItsLogIs) {
    TempHome home;
    PrivateSessionBus bus;
    fakenet::Server api;
    api.reply("POST", "/api/v1/launcher/uninstall-feedback", fakenet::Reply::status_only(204));
    auto env = launcher_env(home.env(), bus, home.root() / "run");
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    const fs::path root = home.root() / "opt" / "corvesta";
    write_text(root / "app-0.5.17" / "Corvesta", "launcher");
    LauncherWindow w(env, {"--uninstall", "--install-root", root.string()});
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();
    ASSERT_TRUE(
        w.wait_true("document.querySelector('.un[data-step=\"1\"] .un-primary:not([disabled])')", 60s))
        << page_text(w);
    ASSERT_TRUE(w.click(".un-primary"));
    ASSERT_TRUE(w.wait_true("document.querySelector('.un[data-step=\"2\"]')"));
    const std::string note = text_of(w, ".un-opt[data-key=\"launcher\"]");
    EXPECT_NE(note.find("// программа и папка, куда она установлена"), std::string::npos) << note;
    EXPECT_EQ(note.find("Программы и компоненты"), std::string::npos) << note;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "i61t-uninstall-options-720x768.png"));

    // Its failure screen names the log where the scan says it is written: the temporary folder.
    EXPECT_EQ(w.call("uninstall_scan", json::object(), 60s)["ok"].value("logPath", ""),
              (home.root() / "corvesta-uninstall.log").string());
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}
