// The real window keeps its controls where the pointer expects them and fits what the player needs
// into 1280 x 800: a sign-in banner that comes and goes beside an update that failed, the update gate
// coming to the catalog after it drew, the crash screen's details and send list opening, a settings
// note that changes. Each check measures the page's own boxes as the player first sees them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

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

// Whether every box lies inside `outer` (x, y, width, height), as far as `outer` is seen.
bool inside(const json& box, const json& outer) {
    if (!box.is_array() || !outer.is_array()) return false;
    return box[0] >= outer[0] && box[1] >= outer[1] &&
           box[0].get<int>() + box[2].get<int>() <= outer[0].get<int>() + outer[2].get<int>() &&
           box[1].get<int>() + box[3].get<int>() <= outer[1].get<int>() + outer[3].get<int>();
}

bool overlap(const json& a, const json& b) {
    return a[0].get<int>() < b[0].get<int>() + b[2].get<int>() &&
           b[0].get<int>() < a[0].get<int>() + a[2].get<int>() &&
           a[1].get<int>() < b[1].get<int>() + b[3].get<int>() &&
           b[1].get<int>() < a[1].get<int>() + a[3].get<int>();
}

// A newer launcher on offer; its file is not there, and a launcher started from the build tree
// refuses to install itself anyway, so an install fails with the launcher's own long reason.
json newer_launcher(const fakenet::Server& api, const std::string& version) {
    return {{"version", version},
            {"platforms",
             {{"linux-x86_64",
               {{"url", api.origin() + "/files/launcher.zip"}, {"sha256", std::string(64, 'a')}}}}}};
}

std::string page_text(LauncherWindow& w) {
    return w.eval("return location.pathname + '\\n' + document.body.innerText;").value("ok", "");
}

// The update check of the backend `api`: the first one finds nothing new; every later one waits
// while the check is held (from the start, and again after `hold`), and then finds a newer
// launcher.
class HeldUpdateCheck {
  public:
    explicit HeldUpdateCheck(fakenet::Server& api) {
        api.on("GET", "/api/v1/launcher/updates/latest.json", [this, &api](const fakenet::Seen&) {
            std::unique_lock lock(m_);
            if (first_) {
                first_ = false;
                return fakenet::Reply::json(newer_launcher(api, "0.0.1"));
            }
            cv_.wait_for(lock, 120s, [&] { return !held_; });
            return fakenet::Reply::json(newer_launcher(api, "99.0.0"));
        });
    }
    ~HeldUpdateCheck() { release(); }
    void hold() {
        std::lock_guard lock(m_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(m_);
        held_ = false;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool first_ = true;
    bool held_ = true;
};

json three_servers() {
    json catalog = json::array();
    for (const char* slug : {"alpha", "beta", "gamma"})
        catalog.push_back({{"slug", slug},
                           {"name", slug},
                           {"mcVersion", "1.20.1"},
                           {"online", 3},
                           {"max", 20},
                           {"tps", 20.0},
                           {"hasBuild", true}});
    return catalog;
}

// With automatic updates off the start-up does not wait for the update check: the page is loaded
// anew so, and its check may answer after a screen drew.
void reload_without_auto_update(LauncherWindow& w) {
    w.eval(
        "localStorage.setItem('cv.launcher.settings', JSON.stringify({autoUpdate: false}));"
        " window.__cvFirstPage = true; setTimeout(() => location.reload(), 0); return true;");
    ASSERT_TRUE(
        w.wait_true("!window.__cvFirstPage && document.readyState === 'complete' && !!window.__CORVESTA__"
                    " && !document.querySelector('.app[data-booting]')",
                    60s))
        << page_text(w);
}

// The launcher signed out, its window at its own size once the start-up is over.
class WindowLayout : public ::testing::Test {
  protected:
    // A backend over TLS (the update check asks for it) is trusted through the test's CA.
    void open(const std::string& backend, bool tls = false) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend;
        if (tls) env["CV_TEST_TRUST_ANCHORS"] = fakenet::pki().write_ca(home.root() / "ca.pem").string();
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

TEST_F(WindowLayout, SignInFitsAndStaysPutWhileABannerComesAndGoesBesideAFailedUpdate) {
    fakenet::Server api(fakenet::Tls);
    // The start-up tries the update and fails: the update box shows with its error line.
    api.reply("GET", "/api/v1/launcher/updates/latest.json",
              fakenet::Reply::json(newer_launcher(api, "99.0.0")));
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
    ASSERT_NO_FATAL_FAILURE(open(api.origin(), true));
    LauncherWindow& w = *window;
    ASSERT_TRUE(
        w.wait_true("!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')"
                    " && document.querySelector('[data-update] .update-err') && innerWidth === 1280",
                    60s))
        << page_text(w);
    ASSERT_TRUE(w.wait_true("document.fonts.status === 'loaded'"));

    // Everything from the kicker to the registration link is in the column as it opens, with no
    // scrolling, and the banner's place holds the lead line while there is no banner.
    const auto fits = [&] {
        json b = boxes(
            w, {".form-col", ".form-inner .kicker", "[data-update]", "[data-banner-slot]", ".register"});
        json col = w.eval(
                        "const c = document.querySelector('.form-col');"
                        " return [c.scrollTop, c.scrollHeight, c.clientHeight];")
                       .value("ok", json());
        for (const char* s : {".form-inner .kicker", "[data-update]", "[data-banner-slot]", ".register"})
            EXPECT_TRUE(inside(b[s], b[".form-col"])) << s << " " << b;
        ASSERT_TRUE(col.is_array()) << col;
        EXPECT_EQ(col[0], 0) << col;
        EXPECT_LE(col[1], col[2]) << col;
    };
    fits();
    EXPECT_TRUE(w.wait_true("!!document.querySelector('[data-banner-slot] .lead')"));
    // Keyboard focus on an orange button is the interface's light accent ring, off the button by a
    // dark gap, not the engine's own.
    json ring = w.eval(R"(const b = document.querySelector('.sign-form .btn-primary'); b.focus();
        const c = getComputedStyle(b);
        return [b.matches(':focus-visible'), c.outlineStyle, c.outlineColor, c.outlineWidth, c.outlineOffset];)")
                    .value("ok", json());
    EXPECT_EQ(ring, json({true, "solid", "rgb(255, 167, 118)", "2px", "2px"}));
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-sign-in-update.png"));
    w.eval("document.activeElement.blur(); return true;");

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
    fits();

    // Typing clears the banner; nothing moves back either.
    ASSERT_TRUE(w.type("#lf-pwd", "wrong-again"));
    ASSERT_TRUE(w.wait_true("!document.querySelector('[data-code]')"));
    EXPECT_EQ(boxes(w, controls), typed);
    EXPECT_EQ(typed, before);
}

// The update section comes to the sign-in form after it drew (here a later check; a refused sign-in
// starts one too): it grows into the room kept above the form, and no control moves for it.
TEST_F(WindowLayout, SignInFormStaysPutWhenTheUpdateSectionComesLate) {
    fakenet::Server api(fakenet::Tls);
    HeldUpdateCheck check(api);
    api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(three_servers()));
    ASSERT_NO_FATAL_FAILURE(open(api.origin(), true));
    LauncherWindow& w = *window;
    ASSERT_NO_FATAL_FAILURE(reload_without_auto_update(w));
    ASSERT_TRUE(
        w.wait_true("location.pathname === '/' && !!document.querySelector('#lf-login')"
                    " && document.fonts.status === 'loaded'"))
        << page_text(w);
    ASSERT_FALSE(w.eval("return !!document.querySelector('[data-update]');")["ok"].get<bool>());

    const std::vector<std::string> controls = {"[data-banner-slot]", ".sign-form > .btn-primary",
                                               "#lf-login",          "#lf-pwd",
                                               ".captcha-btn",       "[data-submit]",
                                               ".register"};
    const json before = boxes(w, controls);
    for (const auto& s : controls) ASSERT_TRUE(before[s].is_array()) << s << " " << before;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-sign-in-before-update.png"));

    check.release();
    ASSERT_TRUE(w.wait_true("!!document.querySelector('[data-update] button')")) << page_text(w);
    EXPECT_EQ(boxes(w, controls), before);
    // The section and the heading over it stay in the column, clear of the form.
    json b = boxes(w, {".form-col", ".form-inner .kicker", "[data-update]"});
    EXPECT_TRUE(inside(b[".form-inner .kicker"], b[".form-col"])) << b;
    EXPECT_TRUE(inside(b["[data-update]"], b[".form-col"])) << b;
    EXPECT_LE(b["[data-update]"][1].get<int>() + b["[data-update]"][3].get<int>(),
              before["[data-banner-slot]"][1].get<int>())
        << b;
    EXPECT_EQ(w.eval("return document.querySelector('.form-col').scrollTop;")["ok"], 0);
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-sign-in-update-late.png"));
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

    // With "Что отправим" open too, "Сообщить" is whole in sight above the foot bar as the player
    // first sees it, with no scrolling, and so it is with the column scrolled to its end.
    ASSERT_TRUE(w.click("[data-send-list-toggle]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-send-items]')"));
    const std::vector<std::string> send = {"[data-report]", "[data-foot]", ".err-body"};
    json first = boxes(w, send);
    ASSERT_TRUE(first["[data-report]"].is_array() && first["[data-foot]"].is_array()) << first;
    EXPECT_EQ(w.eval("return document.querySelector('.err-body').scrollTop;")["ok"], 0);
    EXPECT_TRUE(inside(first["[data-report]"], first[".err-body"])) << first;
    EXPECT_LE(first["[data-report]"][1].get<int>() + first["[data-report]"][3].get<int>(),
              first["[data-foot]"][1].get<int>())
        << first;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-crash-details-first.png"));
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

// The update check answers after the catalog drew (with automatic updates off the start-up does not
// wait for it): the gate comes into the place the catalog keeps for it, and goes again when the
// install fails, and not one control moves either time.
TEST_F(WindowLayout, CatalogStaysPutWhenTheUpdateGateComesAndGoes) {
    fakenet::Server api(fakenet::Tls);
    api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(three_servers()));
    // The first page's check finds nothing new; the next one is held until the test lets it answer.
    HeldUpdateCheck check(api);
    ASSERT_NO_FATAL_FAILURE(open(api.origin(), true));
    LauncherWindow& w = *window;
    ASSERT_NO_FATAL_FAILURE(reload_without_auto_update(w));
    open_route(w, "/catalog");
    ASSERT_TRUE(w.wait_true(
        "document.querySelectorAll('[data-card]').length === 3 && document.fonts.status === 'loaded'"))
        << page_text(w);
    ASSERT_FALSE(w.eval("return !!document.querySelector('.gate');")["ok"].get<bool>());

    const std::vector<std::string> controls = {
        ".top .user",           ".top-icons", "[data-search]", "[data-filters-btn]", "[data-card=\"alpha\"]",
        "[data-card=\"gamma\"]"};
    const json before = boxes(w, controls);
    for (const auto& s : controls) ASSERT_TRUE(before[s].is_array()) << s << " " << before;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-catalog-before-gate.png"));

    check.release();
    ASSERT_TRUE(w.wait_true("!!document.querySelector('[data-gate-place] .gate button:not([disabled])')"))
        << page_text(w);
    EXPECT_EQ(boxes(w, controls), before);
    // Nothing above the catalog, and the gate covers none of its controls.
    EXPECT_EQ(w.eval("return document.querySelectorAll('.gate').length;")["ok"], 1);
    json gate = boxes(w, {"[data-gate-place] .gate"})["[data-gate-place] .gate"];
    for (const auto& s : controls) EXPECT_FALSE(overlap(gate, before[s])) << s << " " << gate;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "layout-catalog-gate.png"));

    // The install is refused: the gate goes (new launches are allowed again); nothing moves back.
    ASSERT_TRUE(w.click("[data-gate-place] .gate button"));
    ASSERT_TRUE(w.wait_true("!document.querySelector('.gate')", 60s)) << page_text(w);
    EXPECT_EQ(boxes(w, controls), before);
}

// So on the screens with the top bar: the gate comes into the bar's free middle, each time a
// check answers after the screen drew, and nothing of the bar or the screen under it moves.
TEST_F(WindowLayout, TopBarScreensStayPutWhenTheUpdateGateComes) {
    fakenet::Server api(fakenet::Tls);
    api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(three_servers()));
    HeldUpdateCheck check(api);
    ASSERT_NO_FATAL_FAILURE(open(api.origin(), true));
    LauncherWindow& w = *window;
    const std::vector<std::string> controls = {".bar-mini .back", ".bar-mini .crumbs",
                                               ".bar-mini > :last-child", ".bar-mini + *"};
    struct Screen {
        const char* name;
        const char* route;
        // The screen has drawn what it shows without the backend's later answers.
        const char* drawn;
    };
    for (const Screen& screen : {
             Screen{"card", "/card/alpha", "!!document.querySelector('.settings-link')"},
             Screen{"card-settings", "/card/alpha/settings", "!!document.querySelector('.bar-mini .btn')"},
             Screen{"settings", "/settings",
                    "document.querySelector('[data-data-dir]')?.textContent.trim() !== 'Определяем…'"},
             Screen{"profile", "/profile", "!!document.querySelector('.bar-mini')"},
         }) {
        SCOPED_TRACE(screen.name);
        check.hold();
        ASSERT_NO_FATAL_FAILURE(reload_without_auto_update(w));
        open_route(w, screen.route);
        ASSERT_TRUE(w.wait_true("location.pathname === " + json(screen.route).dump() + " && " + screen.drawn +
                                " && document.fonts.status === 'loaded'"))
            << page_text(w);
        ASSERT_FALSE(w.eval("return !!document.querySelector('.gate');")["ok"].get<bool>()) << page_text(w);
        const json before = boxes(w, controls);
        for (const auto& s : controls) ASSERT_TRUE(before[s].is_array()) << s << " " << before;
        EXPECT_TRUE(
            w.snapshot(test_output_dir() / ("layout-" + std::string(screen.name) + "-before-gate.png")));

        check.release();
        ASSERT_TRUE(w.wait_true("!!document.querySelector('.bar-mini [data-gate-place] .gate button')"))
            << page_text(w);
        EXPECT_EQ(boxes(w, controls), before);
        EXPECT_EQ(w.eval("return document.querySelectorAll('.gate').length;")["ok"], 1);
        // In the bar, clear of its controls, and its texts whole in it.
        json b = boxes(w, {".bar-mini", ".bar-mini .gate", ".bar-mini .gate .btn"});
        EXPECT_TRUE(inside(b[".bar-mini .gate"], b[".bar-mini"])) << b;
        EXPECT_TRUE(inside(b[".bar-mini .gate .btn"], b[".bar-mini .gate"])) << b;
        for (const auto& s : controls)
            EXPECT_FALSE(overlap(b[".bar-mini .gate"], before[s])) << s << " " << b;
        json text = w.eval(
                         "const t = document.querySelector('.bar-mini .gate-text');"
                         " return [t.scrollHeight, t.clientHeight, t.scrollWidth, t.clientWidth];")
                        .value("ok", json());
        ASSERT_TRUE(text.is_array()) << text;
        // (A pixel's rounding aside: the engine rounds a line box of fractional height up.)
        EXPECT_LE(text[0].get<int>(), text[1].get<int>() + 1) << text;
        EXPECT_LE(text[2], text[3]) << text;
        EXPECT_TRUE(w.snapshot(test_output_dir() / ("layout-" + std::string(screen.name) + "-gate.png")));
    }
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
