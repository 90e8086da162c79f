// The real window keeps its controls where the pointer expects them: a sign-in banner that comes
// and goes, the crash screen's details and send list opening, a settings note that changes. Each
// check measures the page's own boxes before and after, as the player's pointer meets them.
#include <gtest/gtest.h>

#include <memory>

#include "fakenet/fakenet.hpp"
#include "support/temp_home.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;
namespace fakenet = corvesta::fakenet;

namespace {

// The boxes of the elements `selectors` names (the first match each), rounded to whole pixels;
// null for one that is not there.
json boxes(LauncherWindow& w, const std::vector<std::string>& selectors) {
    json r = w.eval("const out = {}; for (const s of " + json(selectors).dump() + R"() {
            const e = document.querySelector(s);
            const b = e?.getBoundingClientRect();
            out[s] = b ? [Math.round(b.x), Math.round(b.y), Math.round(b.width), Math.round(b.height)] : null;
        }
        return out;)");
    return r.value("ok", json());
}

// Goes to an address of the interface as a link inside it does.
void open_route(LauncherWindow& w, const std::string& address) {
    w.eval("const a = document.createElement('a'); a.href = " + json(address).dump() +
           "; document.body.appendChild(a); a.click(); a.remove(); return true;");
}

std::string page_text(LauncherWindow& w) {
    return w.eval("return location.pathname + '\\n' + document.body.innerText;").value("ok", "");
}

// The launcher signed out, its window at its own size once the start-up is over.
class WindowLayout : public ::testing::Test {
  protected:
    void open(const std::string& backend) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend;
        window = std::make_unique<LauncherWindow>(launcher_env(env, bus, home.root() / "run"));
        ASSERT_TRUE(window->connected()) << window->stderr_text();
        ASSERT_TRUE(window->wait_page_ready()) << window->stderr_text();
        window->resize(1280, 800);
        ASSERT_TRUE(
            window->wait_true("!document.querySelector('.app[data-booting]') && innerWidth === 1280", 60s))
            << page_text(*window);
    }
    void TearDown() override {
        if (!window) return;
        window->close_window();
        EXPECT_EQ(window->wait_exit(30s), 0);
    }
    TempHome home;
    PrivateSessionBus bus;
    std::unique_ptr<LauncherWindow> window;
};

}  // namespace

TEST_F(WindowLayout, SignInControlsStayPutWhileABannerComesAndGoes) {
    fakenet::Server api;
    const std::string salt = "layout-salt";
    api.reply("GET", "/api/v1/captcha/challenge",
              fakenet::Reply::json({{"algorithm", "SHA-256"},
                                    {"challenge", fakenet::sha256_hex(salt + "17")},
                                    {"salt", salt},
                                    {"maxnumber", 1000},
                                    {"signature", "sig"}}));
    api.reply(
        "POST", "/api/v1/yggdrasil/authserver/authenticate",
        fakenet::Reply::json(
            {{"error", "ForbiddenOperationException"}, {"errorMessage", "Неверный логин или пароль"}}, 403));
    api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(json::array()));
    ASSERT_NO_FATAL_FAILURE(open(api.origin()));
    LauncherWindow& w = *window;
    ASSERT_TRUE(
        w.wait_true("!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')"
                    " && innerWidth === 1280",
                    60s))
        << page_text(w);
    ASSERT_TRUE(w.wait_true("document.fonts.status === 'loaded'"));

    const std::vector<std::string> controls = {"#lf-login", "#lf-pwd", ".check-btn", ".captcha-btn",
                                               "[data-submit]"};
    const json before = boxes(w, controls);
    for (const auto& s : controls) ASSERT_FALSE(before[s].is_null()) << s << " " << before;

    // A wrong password: the banner and the password's warning line come.
    ASSERT_TRUE(w.type("#lf-login", "steve"));
    ASSERT_TRUE(w.type("#lf-pwd", "wrong"));
    const json typed = boxes(w, controls);
    ASSERT_TRUE(w.click("[data-submit]"));
    ASSERT_TRUE(
        w.wait_true("document.querySelector('[data-code=\"AUTH_BAD_CREDENTIALS\"]') && "
                    "document.querySelector('[data-subtitle]') && "
                    "!document.querySelector('[data-submit]').disabled",
                    60s))
        << page_text(w);
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-sign-in-banner.png"));
    EXPECT_EQ(boxes(w, controls), typed);

    // Typing clears the banner; nothing moves back either.
    ASSERT_TRUE(w.type("#lf-pwd", "wrong-again"));
    ASSERT_TRUE(w.wait_true("!document.querySelector('[data-code]')"));
    EXPECT_EQ(boxes(w, controls), typed);
    EXPECT_EQ(typed, before);
}

TEST_F(WindowLayout, CrashDetailsKeepTheColumnAndTheSendButtonClearOfTheFoot) {
    ASSERT_NO_FATAL_FAILURE(open("http://127.0.0.1:1"));
    LauncherWindow& w = *window;

    // A crash with a long log tail, as the game-run registry addresses it.
    std::string trace;
    for (int i = 0; i < 40; ++i)
        trace += "\tat net.minecraft.client.Minecraft.run(Minecraft.java:" + std::to_string(i) + ")\n";
    trace += "Exception in thread \"Render thread\" java.lang.OutOfMemoryError: Java heap space";
    json b64 = w.eval("return btoa(unescape(encodeURIComponent(" + json(trace).dump() + ")));");
    ASSERT_TRUE(b64["ok"].is_string()) << b64;
    // The launcher's own message is long too: the details then need more than the window's height.
    std::string message;
    for (int i = 0; i < 12; ++i)
        message += "игра закрылась с кодом 1 во время загрузки модов, журнал сохранён; ";
    json address = w.eval(
        "return '/error/crashed?' + new URLSearchParams({slug: 'alpha', code: 'CLIENT_CRASHED',"
        " exitCode: '1', uptime: '40', message: " +
        json(message).dump() + ", traceB64: " + b64["ok"].dump() + "}).toString();");
    ASSERT_TRUE(address["ok"].is_string()) << address;
    open_route(w, address["ok"].get<std::string>());
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-crash] [data-details-toggle]')")) << page_text(w);

    // The title and the meta line keep their place and width (the toggle's own words change).
    const std::vector<std::string> column = {"[data-title]", "[data-code-tag]", "[data-meta]"};
    const json closed = boxes(w, column);
    ASSERT_TRUE(w.click("[data-details-toggle]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-details]')"));
    // The column now overflows and scrolls; it stays where it was sideways.
    EXPECT_TRUE(
        w.wait_true("(() => { const b = document.querySelector('.err-body');"
                    " return b.scrollHeight > b.clientHeight; })()"));
    json open = boxes(w, column);
    for (const auto& s : column) {
        ASSERT_TRUE(open[s].is_array() && closed[s].is_array()) << s;
        EXPECT_EQ(open[s][0], closed[s][0]) << s << " " << closed << " → " << open;
        EXPECT_EQ(open[s][2], closed[s][2]) << s << " " << closed << " → " << open;
    }

    // With "Что отправим" open too, the column scrolled to its end shows "Сообщить" whole, above
    // the foot bar.
    ASSERT_TRUE(w.click("[data-send-list-toggle]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-send-items]')"));
    w.eval("const b = document.querySelector('.err-body'); b.scrollTop = b.scrollHeight; return true;");
    ASSERT_TRUE(
        w.wait_true("(() => { const b = document.querySelector('.err-body');"
                    " return Math.ceil(b.scrollTop + b.clientHeight) >= b.scrollHeight; })()"));
    json end = boxes(w, {"[data-report]", "[data-foot]"});
    ASSERT_TRUE(end["[data-report]"].is_array() && end["[data-foot]"].is_array()) << end;
    EXPECT_LE(end["[data-report]"][1].get<int>() + end["[data-report]"][3].get<int>(),
              end["[data-foot]"][1].get<int>())
        << end;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-crash-details.png"));
}

TEST_F(WindowLayout, LauncherSettingsStayPutWhenASwitchNoteChanges) {
    ASSERT_NO_FATAL_FAILURE(open("http://127.0.0.1:1"));
    LauncherWindow& w = *window;
    // The splash was kept after a driver crash: its switch's note then reads one way while the
    // switch is off and another (shorter) while it is on.
    ASSERT_EQ(w.call("early_window_set_mode", {{"mode", "kept"}}), json({{"ok", nullptr}}));
    open_route(w, "/settings");
    // The screen has settled once it has asked the native side everything (the data folder last).
    ASSERT_TRUE(
        w.wait_true("document.querySelector('[data-data-dir]') &&"
                    " document.querySelector('[data-data-dir]').textContent !== 'Определяем…'"))
        << page_text(w);
    const std::string pressed =
        "document.querySelector('[data-opt=\"forgeSplashOff\"]').getAttribute('aria-pressed')";
    ASSERT_TRUE(w.wait_true(pressed + " === 'true'")) << page_text(w);

    // Every row of the screen, and every block.
    const auto layout = [&] {
        return w
            .eval(
                "return [...document.querySelectorAll('.block, [data-opt]')].map((e) => {"
                " const b = e.getBoundingClientRect(); return [Math.round(b.y), Math.round(b.height)]; });")
            .value("ok", json());
    };
    const auto note = [&] {
        return w
            .eval(
                "return document.querySelector('[data-opt=\"forgeSplashOff\"] .opt-text span').textContent;")
            .value("ok", "");
    };
    const json on = layout();
    ASSERT_GT(on.size(), 4u) << on;
    const std::string on_note = note();
    ASSERT_TRUE(w.click("[data-opt=\"forgeSplashOff\"]"));
    ASSERT_TRUE(w.wait_true(pressed + " === 'false'"));
    EXPECT_NE(note(), on_note);
    EXPECT_EQ(layout(), on);
    ASSERT_TRUE(w.click("[data-opt=\"forgeSplashOff\"]"));
    ASSERT_TRUE(w.wait_true(pressed + " === 'true'"));
    EXPECT_EQ(note(), on_note);
    EXPECT_EQ(layout(), on);
}
