// The real launcher on the served demo network for window tests, and what a player first sees of
// a screen at the window sizes players meet; test thread.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "window/window_harness.hpp"

namespace corvesta::test {

inline std::string page_text(LauncherWindow& w) {
    return w.eval("return location.pathname + '\\n' + document.body.innerText;").value("ok", "");
}

// The launcher on the demo network at 1280 x 800, its start-up over.
struct DemoLauncher {
    TempHome& home;
    PrivateSessionBus bus;
    std::unique_ptr<LauncherWindow> w;

    DemoLauncher(TempHome& h, const std::string& backend, std::map<std::string, std::string> extra = {})
        : home(h) {
        auto env = launcher_env(home.env(), bus, home.root() / "run");
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend;
        for (auto& [k, v] : extra) env[k] = v;
        w = std::make_unique<LauncherWindow>(env);
    }
    bool ready() {
        if (!w->connected() || !w->wait_page_ready()) return false;
        return size(1280, 800) && w->wait_true("!document.querySelector('.app[data-booting]')", 60s);
    }
    bool size(int width, int height) {
        w->resize(width, height);
        return w->wait_true("innerWidth === " + std::to_string(width) +
                            " && innerHeight === " + std::to_string(height));
    }
    bool sign_in() {
        return w->wait_true("document.querySelector('#lf-login')") && w->type("#lf-login", "demo") &&
               w->type("#lf-pwd", "demo") && w->click("[data-submit]");
    }
    // Signed in by password, on the card of the demo's first server with «Играть» ready.
    bool on_card() {
        return sign_in() &&
               w->wait_true(
                   "location.pathname === '/catalog' && document.querySelector('[data-card=\"alpha\"]')",
                   60s) &&
               w->click("[data-card=\"alpha\"]") &&
               w->wait_true("document.querySelector('[data-play]:not([disabled])')");
    }
    ~DemoLauncher() {
        w->close_window();
        EXPECT_EQ(w->wait_exit(30s), 0);
    }
};

// A common laptop's window, the work area of a 1366 x 768 screen, the window's own minimum.
inline constexpr std::array<std::pair<int, int>, 3> kPlayerSizes = {{{1280, 800}, {1280, 720}, {1024, 700}}};

// The controls the player cannot use as first shown, without scrolling: outside the window, or
// with another element drawn over their middle. One line each: the control's text and why.
inline json blocked_controls(LauncherWindow& w) {
    return w
        .eval(R"(
        const out = [];
        for (const el of document.querySelectorAll('button, a[href], input, select, textarea, summary')) {
          const r = el.getBoundingClientRect();
          if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
          const name = (el.textContent || el.getAttribute('aria-label') || el.id || el.tagName).trim().slice(0, 40);
          if (r.top < 0 || r.left < 0 || r.bottom > innerHeight + 0.5 || r.right > innerWidth + 0.5) {
            out.push(name + ': outside the window');
            continue;
          }
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          if (hit && hit !== el && !el.contains(hit) && !hit.contains(el))
            out.push(name + ': under ' + (hit.className || hit.tagName));
        }
        return out;)")
        .value("ok", json());
}

// Snapshots of the screen at each of the player's sizes, as "<name>-<w>x<h>.png" in the test
// output folder; answers the blocked controls found at each size (empty lists when none are),
// keyed "<w>x<h>". Leaves the window at 1280 x 800.
inline json shots_at_player_sizes(DemoLauncher& l, const std::string& name) {
    json blocked = json::object();
    for (auto [width, height] : kPlayerSizes) {
        const std::string size = std::to_string(width) + "x" + std::to_string(height);
        EXPECT_TRUE(l.size(width, height)) << size;
        // Two frames drawn at the new size before anything is read or shot.
        l.w->eval(
            "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;");
        blocked[size] = blocked_controls(*l.w);
        EXPECT_TRUE(l.w->snapshot(test_output_dir() / (name + "-" + size + ".png"))) << size;
    }
    l.size(1280, 800);
    return blocked;
}

}  // namespace corvesta::test
