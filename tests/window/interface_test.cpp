// The real window with the real built interface: the start-up splash, the sign-in route and the
// embedded fonts, with the backend on loopback and nothing else reachable.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fakenet/fakenet.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;
namespace fakenet = corvesta::fakenet;

namespace {

// Holds the session renewal until the test has looked at the splash.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void release() {
        {
            std::lock_guard lk(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock lk(m);
        cv.wait_for(lk, 60s, [&] { return open; });
    }
};

}  // namespace

TEST(WindowInterface, BootsThroughTheSplashToSignInWithEmbeddedFonts) {
    TempHome home;
    Gate gate;
    fakenet::Server api;
    struct Open {
        Gate& g;
        ~Open() { g.release(); }
    } open_on_exit{gate};  // a failed check must not leave the server thread waiting
    api.on("POST", "/api/v1/yggdrasil/authserver/refresh", [&](const fakenet::Seen&) {
        gate.pass();
        return fakenet::Reply::json(
            {{"error", "ForbiddenOperationException"}, {"errorMessage", "Сессия завершена на сайте"}}, 403);
    });
    // Password sign-in: a proof-of-work challenge and an account that takes steve / secret.
    const std::string salt = "window-salt";
    api.reply("GET", "/api/v1/captcha/challenge",
              fakenet::Reply::json({{"algorithm", "SHA-256"},
                                    {"challenge", fakenet::sha256_hex(salt + "4242")},
                                    {"salt", salt},
                                    {"maxnumber", 10000},
                                    {"signature", "sig"}}));
    api.on("POST", "/api/v1/yggdrasil/authserver/authenticate", [](const fakenet::Seen& r) {
        json b = r.json_body();
        if (b.is_object() && b.value("username", "") == "steve" && b.value("password", "") == "secret")
            return fakenet::Reply::json({{"accessToken", "acc-2"},
                                         {"clientToken", "cli-2"},
                                         {"selectedProfile", {{"id", "uuid-1"}, {"name", "Steve"}}}});
        return fakenet::Reply::json({{"error", "ForbiddenOperationException"}}, 403);
    });
    api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(json::array()));
    auto env = home.env();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    {
        // A stored session close to its end, so that the start-up has to renew it (the refusal reads
        // "Сессия истекла" on the sign-in screen).
        ShellProcess sh(env);
        json session = {{"login", "steve"},       {"uuid", "uuid-1"},       {"username", "Steve"},
                        {"accessToken", "acc-1"}, {"clientToken", "cli-1"}, {"expire", 1000}};
        ASSERT_EQ(sh.call("session_save", {{"data", session.dump()}})["ok"], nullptr);
        ASSERT_EQ(sh.finish(), 0);
    }
    PrivateSessionBus bus;
    LauncherWindow w(launcher_env(env, bus, home.root() / "run"));
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();

    // The splash stays while the renewal is held.
    ASSERT_TRUE(api.wait_for_requests(1, 60s));
    ASSERT_TRUE(w.wait_true("document.querySelector('.app[data-booting] .splash')")) << w.stderr_text();
    EXPECT_EQ(w.eval("return document.querySelector('.splash-mark').textContent;")["ok"], "CORVESTA");
    // The start document's own copy of the splash painted first; the running interface has put its
    // live one in its place (one frame in the mount point). The paint entry is recorded once the
    // frame is on screen, which a loaded machine can take a while to get to.
    EXPECT_TRUE(w.wait_true("performance.getEntriesByName('first-contentful-paint').length > 0"));
    EXPECT_EQ(w.eval(R"(
        return { frames: document.querySelectorAll('div.h-full > .app').length,
                 copies: document.querySelectorAll('[data-start-shell]').length,
                 painted: performance.getEntriesByName('first-contentful-paint').length };)")["ok"],
              json({{"frames", 1}, {"copies", 0}, {"painted", 1}}));
    // The start document names the splash's faces and the body's (preloaded before the modules,
    // which come after the first frame), and they are there while it shows.
    json splash_fonts = w.eval(R"(
        const preloaded = [...document.querySelectorAll('link[rel=preload][as=font]')]
            .map((l) => l.getAttribute('href').split('/').pop().replace(/\.[^.]+\.woff2$/, '')).sort();
        await document.fonts.ready;
        const used = [...document.fonts].filter((f) => f.status !== 'unloaded')
            .map((f) => `${f.family.replace(/['"]/g, '')} ${f.weight} ${/^U\+0+-0*FF\b/i.test(f.unicodeRange) ? 'latin'
                : /U\+0?40/i.test(f.unicodeRange) ? 'cyrillic' : f.unicodeRange}`)
            .sort();
        return { preloaded, used, mark: document.fonts.check('800 18px Manrope', 'CORVESTA'),
                 note: document.fonts.check('400 11px "JetBrains Mono"', 'Проверяем сессию') };)")["ok"];
    EXPECT_EQ(splash_fonts, json({{"preloaded",
                                   {"jetbrains-mono-cyrillic-400-normal", "jetbrains-mono-latin-400-normal",
                                    "manrope-latin-400-normal", "manrope-latin-800-normal"}},
                                  // every face the splash frame takes is one the document preloads
                                  {"used",
                                   {"JetBrains Mono 400 cyrillic", "JetBrains Mono 400 latin",
                                    "Manrope 400 latin", "Manrope 800 latin"}},
                                  {"mark", true},
                                  {"note", true}}))
        << splash_fonts;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "window-splash.png"));
    // Each file of the start (the document, its modules, style sheets and faces, the route's
    // modules) was fetched once: what the document preloads is what the interface then uses.
    json served = w.served();
    ASSERT_TRUE(served.contains("/")) << served;
    for (const auto& [path, times] : served.items()) EXPECT_EQ(times, 1) << path;

    gate.release();
    ASSERT_TRUE(
        w.wait_true("!document.querySelector('.app[data-booting]') && document.querySelector('#lf-login')"))
        << w.stderr_text();
    json page = w.eval(R"(
        const h = [...document.querySelectorAll('h1, h2')].map((e) => e.textContent.trim());
        return { path: location.pathname, headings: h, body: document.body.innerText };)")["ok"];
    EXPECT_EQ(page["path"], "/");
    EXPECT_NE(page["body"].get<std::string>().find("Вход в аккаунт"), std::string::npos) << page;
    EXPECT_NE(page["body"].get<std::string>().find("Сессия истекла"), std::string::npos) << page;

    // Cyrillic text is drawn in the embedded Manrope: the face that covers it is loaded from the
    // window's own files, and it measures differently from the system's default face.
    json fonts = w.eval(R"(
        await document.fonts.ready;
        const faces = await document.fonts.load('600 20px Manrope', 'Вход в аккаунт');
        const cyrillic = faces.filter((f) => f.family.replace(/['"]/g, '') === 'Manrope' &&
                                             /U\+0?4/i.test(f.unicodeRange));
        const measure = (family) => {
            const s = document.createElement('span');
            s.style.font = `600 40px ${family}`;
            s.style.position = 'absolute';
            s.textContent = 'Вход в аккаунт — Щука';
            document.body.appendChild(s);
            const width = s.getBoundingClientRect().width;
            s.remove();
            return width;
        };
        const outside = performance.getEntriesByType('resource').map((e) => e.name)
            .filter((n) => !n.startsWith('corvesta://localhost/'));
        const heading = [...document.querySelectorAll('h1, h2')].find((e) => /Вход/.test(e.textContent));
        return {
            cyrillicFaces: cyrillic.length,
            check: document.fonts.check('600 20px Manrope', 'Вход в аккаунт'),
            manrope: measure('Manrope'), fallback: measure('serif'),
            outside,
            headingFont: heading ? getComputedStyle(heading).fontFamily : '',
        };)")["ok"];
    ASSERT_TRUE(fonts.is_object()) << fonts;
    EXPECT_GE(fonts["cyrillicFaces"].get<int>(), 1) << fonts;
    EXPECT_EQ(fonts["check"], true) << fonts;
    EXPECT_NE(fonts["manrope"], fonts["fallback"]) << fonts;
    EXPECT_EQ(fonts["outside"], json::array()) << fonts;
    EXPECT_NE(fonts["headingFont"].get<std::string>().find("Manrope"), std::string::npos) << fonts;
    EXPECT_TRUE(w.snapshot(test_output_dir() / "window-sign-in.png"));

    // A person signs in: typed login and password, the captcha solved by the core, the catalog.
    ASSERT_TRUE(w.type("#lf-login", "steve"));
    ASSERT_TRUE(w.type("#lf-pwd", "secret"));
    ASSERT_TRUE(w.click("[data-submit]"));
    ASSERT_TRUE(w.wait_true("location.pathname === '/catalog'")) << w.stderr_text();
    auto auth = api.requests_to("/api/v1/yggdrasil/authserver/authenticate");
    ASSERT_EQ(auth.size(), 1u);
    json token = json::parse(fakenet::base64_decode(auth[0].json_body()["launcher"]["captchaToken"]));
    EXPECT_EQ(token["number"], 4242) << token;
    json stored = w.call("session_load");
    ASSERT_TRUE(stored["ok"].is_string()) << stored;
    EXPECT_EQ(json::parse(stored["ok"].get<std::string>())["accessToken"], "acc-2");
    EXPECT_TRUE(w.snapshot(test_output_dir() / "window-catalog.png"));

    // The backend heard only the launcher's own calls, all on loopback.
    for (const auto& r : api.requests()) EXPECT_TRUE(r.path.starts_with("/api/")) << r.path;
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}
