// The real window keeps its controls where the pointer expects them and fits what the player needs
// into every size from its least (1024 x 700) up: a sign-in banner that comes and goes beside an
// update that failed, an update section or gate coming after a screen drew, the crash screen's
// details and send list opening, a settings note that changes. Each check measures the page's own
// boxes as the player first sees them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakenet/fakenet.hpp"
#include "support/temp_home.hpp"
#include "window/served_demo_network.hpp"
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

// The window sizes a player meets: 1280 x 800, the work area of a 1366 x 768 laptop, and the
// window's own minimum.
struct Size {
    int width, height;
};
constexpr Size kSizes[] = {{1280, 800}, {1280, 720}, {1024, 700}};

std::string size_name(Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// What the page shows of every element that `selector` matches, as it is now (nothing scrolled
// by the test): per element a name, its box and the part of it in sight (inside the window and
// every clipping or scrolling box around it; null when none is), whole when the two agree. Also
// every pair of elements whose parts in sight overlap (one inside the other aside, and a button
// laid into its own field, like the password's eye), and every box that is scrolled.
json seen(LauncherWindow& w, const std::string& selector) {
    return w
        .eval("const sel = " + json(selector).dump() + R"(;
        const counts = {};
        const name = (e) => {
            let n = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '');
            const d = [...e.attributes].find((a) => a.name.startsWith('data-'));
            if (d) n += '[' + d.name + (d.value ? '=' + d.value.slice(0, 24) : '') + ']';
            else if (!e.id) {
                // A block by its heading, whatever else it says at the moment.
                const t = (e.querySelector(':scope > h1, :scope > h2, :scope > h3') || e).textContent;
                n += ' «' + t.trim().replace(/\s+/g, ' ').slice(0, 30) + '»';
            }
            counts[n] = (counts[n] || 0) + 1;
            return counts[n] > 1 ? n + ' #' + counts[n] : n;
        };
        const round = (b) => b.map((v) => Math.round(v));
        const els = [], items = [];
        for (const e of document.querySelectorAll(sel)) {
            const r = e.getBoundingClientRect();
            if (r.width === 0 || r.height === 0 || getComputedStyle(e).visibility === 'hidden') continue;
            let [x0, y0, x1, y1] = [Math.max(r.left, 0), Math.max(r.top, 0), Math.min(r.right, innerWidth),
                                    Math.min(r.bottom, innerHeight)];
            for (let a = e.parentElement; a; a = a.parentElement) {
                const st = getComputedStyle(a);
                if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
                const ar = a.getBoundingClientRect();
                const cx = ar.left + a.clientLeft, cy = ar.top + a.clientTop;
                x0 = Math.max(x0, cx); y0 = Math.max(y0, cy);
                x1 = Math.min(x1, cx + a.clientWidth); y1 = Math.min(y1, cy + a.clientHeight);
            }
            const part = x1 > x0 && y1 > y0 ? [x0, y0, x1 - x0, y1 - y0] : null;
            const box = round([r.left, r.top, r.width, r.height]);
            const shown = part && round(part);
            els.push({ e, part });
            items.push({ name: name(e), box, seen: shown,
                         whole: !!shown && shown.every((v, i) => Math.abs(v - box[i]) <= 1) });
        }
        const overlaps = [];
        const inset = (a, b) => a.parentElement === b.parentElement &&
            [a, b].some((x) => getComputedStyle(x).position === 'absolute');
        for (let i = 0; i < els.length; i++)
            for (let j = i + 1; j < els.length; j++) {
                const a = els[i], b = els[j];
                if (!a.part || !b.part || a.e.contains(b.e) || b.e.contains(a.e) || inset(a.e, b.e)) continue;
                const dx = Math.min(a.part[0] + a.part[2], b.part[0] + b.part[2]) - Math.max(a.part[0], b.part[0]);
                const dy = Math.min(a.part[1] + a.part[3], b.part[1] + b.part[3]) - Math.max(a.part[1], b.part[1]);
                if (dx > 0.5 && dy > 0.5) overlaps.push([items[i].name, items[j].name]);
            }
        const scrolled = [...document.querySelectorAll('*')].filter((e) => e.scrollTop > 0)
            .map((e) => e.className || e.tagName);
        // A text a line taller than its own box spills over what lies below it (a tight line
        // height lets the glyphs' boxes stand out a little, which draws nothing outside).
        const halfLine = (st) => (parseFloat(st.lineHeight) || 1.2 * parseFloat(st.fontSize)) / 2;
        const spilled = [...document.querySelectorAll('body *')].filter((e) =>
            e.clientHeight > 0 && getComputedStyle(e).overflowY === 'visible' &&
            e.scrollHeight - e.clientHeight > halfLine(getComputedStyle(e)) &&
            [...e.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim()))
            .map((e) => name(e) + ' +' + (e.scrollHeight - e.clientHeight) + 'px');
        return { items, overlaps, scrolled, spilled };)")
        .value("ok", json());
}

// The controls of a screen, all of them: what a player can press or type into.
const std::string kControls = "button, input, select, textarea, a[href], [role=\"switch\"]";

// The box of each element by name.
std::map<std::string, json> boxes_by_name(const json& s) {
    std::map<std::string, json> out;
    for (const auto& i : s.value("items", json::array())) out[i["name"]] = i["box"];
    return out;
}

// The names of the elements not whole in sight.
std::vector<std::string> cut(const json& s) {
    std::vector<std::string> out;
    for (const auto& i : s.value("items", json::array()))
        if (!i["whole"].get<bool>()) out.push_back(i["name"].get<std::string>() + " " + i.dump());
    return out;
}

// Sets the window's size and waits until the page has it.
void set_size(LauncherWindow& w, Size s) {
    w.resize(s.width, s.height);
    ASSERT_TRUE(w.wait_true("innerWidth === " + std::to_string(s.width) +
                            " && innerHeight === " + std::to_string(s.height)))
        << w.eval("return [innerWidth, innerHeight];").dump();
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

// A backend over TLS with three servers in its catalog and its update checks held (above).
struct HeldBackend {
    fakenet::Server api{fakenet::Tls};
    HeldUpdateCheck check{api};
    HeldBackend() { api.reply("GET", "/api/v2/servers/catalog", fakenet::Reply::json(three_servers())); }
};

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

// Holds the launcher's answers to `command` inside the page until `deliver_held_answers`: a
// screen's own early question answered after everything else, as on a slow machine.
void hold_answers_to(LauncherWindow& w, const std::string& command) {
    w.eval(R"(const held = window.__cvHeld = { ids: new Set(), answers: [], delivered: 0, open: false };
        const command = )" +
           json(command).dump() + R"(;
        addEventListener('message', (e) => {
            const d = e.data;
            if (d?.corvesta === 'call' && JSON.parse(d.message).cmd === command) held.ids.add(d.id);
            if (d?.corvesta !== 'answer' || !held.ids.has(d.id)) return;
            if (held.open) return;
            e.stopImmediatePropagation();
            held.answers.push(d);
        }, true);
        // Heard after the bridge's own listener, so the screen has taken each answer by then.
        addEventListener('message', (e) => {
            if (held.open && e.data?.corvesta === 'answer' && held.ids.has(e.data.id)) held.delivered++;
        });
        return true;)");
}

void deliver_held_answers(LauncherWindow& w) {
    w.eval(
        "const held = window.__cvHeld; held.open = true;"
        " for (const d of held.answers) postMessage(d, location.origin); return true;");
    ASSERT_TRUE(w.wait_true("window.__cvHeld.delivered === window.__cvHeld.answers.length"));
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
    HeldBackend net;
    auto& check = net.check;
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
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

// The sign-in at each size a player meets, as it opens: every control whole in sight from the
// heading to the registration link, none over another, nothing scrolled; and an update section
// that comes after the screen drew (a later check; a refused sign-in starts one too) moves no
// control and hides none. `shots` names the screenshots.
void sign_in_fits_and_stays_put(LauncherWindow& w, HeldUpdateCheck& check, const std::string& shots,
                                const std::string& drawn) {
    const std::string parts =
        kControls + ", .form-inner .kicker, .form-inner h1, [data-banner-slot], .register, [data-update]";
    for (Size size : kSizes) {
        SCOPED_TRACE(size_name(size));
        check.hold();
        ASSERT_NO_FATAL_FAILURE(set_size(w, size));
        ASSERT_NO_FATAL_FAILURE(reload_without_auto_update(w));
        ASSERT_TRUE(w.wait_true("location.pathname === '/' && !!document.querySelector('#lf-login') && " +
                                drawn + " && document.fonts.status === 'loaded'"))
            << page_text(w);
        ASSERT_FALSE(w.eval("return !!document.querySelector('[data-update]');")["ok"].get<bool>());
        const json before = seen(w, parts);
        EXPECT_EQ(cut(before), std::vector<std::string>{}) << before;
        EXPECT_EQ(before["overlaps"], json::array()) << before;
        EXPECT_EQ(before["spilled"], json::array()) << before;
        EXPECT_EQ(before["scrolled"], json::array()) << before;
        EXPECT_TRUE(w.snapshot(test_output_dir() / ("layout-" + shots + "-" + size_name(size) + ".png")));

        check.release();
        ASSERT_TRUE(w.wait_true("!!document.querySelector('[data-update] button')")) << page_text(w);
        const json after = seen(w, parts);
        const auto now = boxes_by_name(after);
        for (const auto& [name, box] : boxes_by_name(before)) {
            // The heading gives the section its room above the form.
            if (name.starts_with("div «//") || name.starts_with("h1")) continue;
            EXPECT_EQ(now.contains(name) ? now.at(name) : json(), box) << name;
        }
        EXPECT_EQ(cut(after), std::vector<std::string>{}) << after;
        EXPECT_EQ(after["overlaps"], json::array()) << after;
        EXPECT_EQ(after["spilled"], json::array()) << after;
        EXPECT_EQ(after["scrolled"], json::array()) << after;
        EXPECT_TRUE(
            w.snapshot(test_output_dir() / ("layout-" + shots + "-update-" + size_name(size) + ".png")));
    }
}

TEST_F(WindowLayout, SignInFitsAtEverySizeAndALateUpdateMovesNothing) {
    HeldBackend net;
    auto& check = net.check;
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
    sign_in_fits_and_stays_put(*window, check, "sign-in", "true");
}

// So under the notice that the launcher's folder cannot be written, which takes its own lines
// over every screen.
TEST_F(WindowLayout, SignInFitsUnderAFolderNotice) {
    HeldBackend net;
    auto& check = net.check;
    // A file where the data folder must be: nothing can be made in it.
    write_text(home.data_dir(), "x");
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
    sign_in_fits_and_stays_put(*window, check, "sign-in-notice",
                               "!!document.querySelector('[data-storage-notice]')");
}

// The crash column as the player first sees it, at each size and with its blocks open in every
// combination: nothing of it draws over anything else (the foot bar included), and where it is
// longer than the window it scrolls as one, the action row before the send block.
TEST_F(WindowLayout, CrashColumnDrawsNothingOverItselfAndScrollsAsOne) {
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    ASSERT_NO_FATAL_FAILURE(open(net.origin()));
    LauncherWindow& w = *window;

    // The game ran out of memory with a long log tail, as the game-run registry addresses it.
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
        " exitCode: '1', uptime: '40', pid: '4242', message: " +
        json(message).dump() + ", traceB64: " + b64["ok"].dump() + "}).toString();");
    ASSERT_TRUE(address["ok"].is_string()) << address;

    // Every control, every block of the column and the foot bar.
    const std::string parts = kControls + ", .err-body > *, [data-foot]";
    const std::string in_column = ".err-body > *, .err-body :is(" + kControls + ")";
    const std::string column = "document.querySelector('.err-body')";
    struct Open {
        const char* name;
        bool details, list;
    };
    for (Size size : kSizes) {
        ASSERT_NO_FATAL_FAILURE(set_size(w, size));
        for (Open state : {Open{"closed", false, false}, Open{"details", true, false},
                           Open{"send-list", false, true}, Open{"both", true, true}}) {
            SCOPED_TRACE(size_name(size) + " " + state.name);
            open_route(w, "/catalog");
            ASSERT_TRUE(w.wait_true("location.pathname !== '/error/crashed'"));
            open_route(w, address["ok"].get<std::string>());
            ASSERT_TRUE(
                w.wait_true("!!document.querySelector('[data-crash] [data-details-toggle]')"
                            " && document.fonts.status === 'loaded'"))
                << page_text(w);
            if (state.details) {
                ASSERT_TRUE(w.click("[data-details-toggle]"));
            }
            if (state.list) {
                ASSERT_TRUE(w.click("[data-send-list-toggle]"));
            }
            ASSERT_TRUE(w.wait_true(std::string(state.details ? "" : "!") +
                                    "document.querySelector('[data-details]') && " + (state.list ? "" : "!") +
                                    "document.querySelector('[data-send-items]')"));
            // The column's answers from the native side (memory, the early window) have come.
            ASSERT_TRUE(w.wait_true("!!document.querySelector('[data-primary]')"));

            const json first = seen(w, parts);
            EXPECT_EQ(first["overlaps"], json::array()) << first;
            EXPECT_EQ(first["spilled"], json::array()) << first;
            EXPECT_EQ(first["scrolled"], json::array()) << first;
            const auto at = boxes_by_name(first);
            ASSERT_TRUE(at.contains("div[data-actions]") && at.contains("div[data-send=idle]")) << first;
            // The actions come before the send block, in the column's own order.
            EXPECT_LE(at.at("div[data-actions]")[1].get<int>() + at.at("div[data-actions]")[3].get<int>(),
                      at.at("div[data-send=idle]")[1].get<int>())
                << first;
            EXPECT_TRUE(w.snapshot(test_output_dir() / ("layout-crash-" + std::string(state.name) + "-" +
                                                        size_name(size) + ".png")));

            // Scrolled to its end, every block and control of the column has moved by just as
            // much, the foot bar not at all; nothing overlaps there either, and «Сообщить» is
            // whole in sight.
            const json column_before = seen(w, in_column);
            json by = w.eval("const c = " + column +
                             "; c.scrollTop = c.scrollHeight;"
                             " return new Promise((r) => requestAnimationFrame(() => r(c.scrollTop)));");
            ASSERT_TRUE(by["ok"].is_number()) << by;
            const int moved = by["ok"].get<int>();
            const json end = seen(w, parts);
            EXPECT_EQ(end["overlaps"], json::array()) << end;
            EXPECT_EQ(end["spilled"], json::array()) << end;
            EXPECT_EQ(boxes_by_name(end).at("div[data-foot]"), at.at("div[data-foot]")) << end;
            const auto column_at = boxes_by_name(column_before);
            for (const auto& [name, box] : boxes_by_name(seen(w, in_column))) {
                ASSERT_TRUE(column_at.contains(name)) << name;
                EXPECT_NEAR(box[1].get<int>(), column_at.at(name)[1].get<int>() - moved, 1) << name;
            }
            bool report_whole = false;
            for (const auto& i : end["items"])
                if (i["name"] == "button[data-report]") report_whole = i["whole"].get<bool>();
            EXPECT_TRUE(report_whole) << end;
        }
    }
}

// The update check answers after the catalog drew (with automatic updates off the start-up does not
// wait for it): the gate comes into the place the catalog keeps for it, and goes again when the
// install fails, and not one control moves either time.
TEST_F(WindowLayout, CatalogStaysPutWhenTheUpdateGateComesAndGoes) {
    // The first page's check finds nothing new; the next one is held until the test lets it answer.
    HeldBackend net;
    auto& check = net.check;
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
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
    HeldBackend net;
    auto& check = net.check;
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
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
                "return document.querySelector('[data-opt=\"forgeSplashOff\"] .opt-notes > "
                "span').textContent;")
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

// The settings screen's own update check answers after the screen drew, with a newer launcher:
// at each size its box comes into the place the screen keeps for it, and not one control or
// block moves; every control is whole in sight before and after, none over another.
TEST_F(WindowLayout, LauncherSettingsStayPutWhenTheUpdateCheckAnswers) {
    HeldBackend net;
    auto& check = net.check;
    ASSERT_NO_FATAL_FAILURE(open(net.api.origin(), true));
    LauncherWindow& w = *window;
    const std::string parts = kControls + ", .block";
    for (Size size : kSizes) {
        SCOPED_TRACE(size_name(size));
        check.hold();
        ASSERT_NO_FATAL_FAILURE(set_size(w, size));
        ASSERT_NO_FATAL_FAILURE(reload_without_auto_update(w));
        // The screen checks for itself with automatic updates on (the page came back where it
        // was: the screen is opened anew).
        open_route(w, "/");
        ASSERT_TRUE(w.wait_true("location.pathname === '/'")) << page_text(w);
        w.eval(
            "localStorage.setItem('cv.launcher.settings', JSON.stringify({autoUpdate: true})); return true;");
        // Whether a tray icon exists is learnt late too: its row holds both notes all along.
        hold_answers_to(w, "tray_present");
        open_route(w, "/settings");
        ASSERT_TRUE(
            w.wait_true("location.pathname === '/settings' && document.fonts.status === 'loaded' &&"
                        " document.querySelector('[data-opt=\"autoUpdate\"]')?.textContent.includes("
                        "'Проверяем обновления…')"))
            << page_text(w);
        const json before = seen(w, parts);
        EXPECT_EQ(cut(before), std::vector<std::string>{}) << before;
        EXPECT_EQ(before["overlaps"], json::array()) << before;
        EXPECT_EQ(before["spilled"], json::array()) << before;
        EXPECT_TRUE(w.snapshot(test_output_dir() / ("layout-settings-checking-" + size_name(size) + ".png")));

        check.release();
        ASSERT_TRUE(
            w.wait_true("!!document.querySelector('[data-update-box] button') &&"
                        " document.querySelector('[data-data-dir]').textContent !== 'Определяем…'"))
            << page_text(w);
        ASSERT_NO_FATAL_FAILURE(deliver_held_answers(w));
        const json after = seen(w, parts);
        const auto now = boxes_by_name(after);
        for (const auto& [name, box] : boxes_by_name(before))
            EXPECT_EQ(now.contains(name) ? now.at(name) : json(), box) << name;
        EXPECT_EQ(cut(after), std::vector<std::string>{}) << after;
        EXPECT_EQ(after["overlaps"], json::array()) << after;
        EXPECT_EQ(after["spilled"], json::array()) << after;
        EXPECT_TRUE(w.snapshot(test_output_dir() / ("layout-settings-update-" + size_name(size) + ".png")));
    }
}
