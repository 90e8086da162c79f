// The uninstaller wizard in the real launcher window: steps driven through the page, real files
// in a temporary home, the profile folder removed once the window has closed.
#include <gtest/gtest.h>

#include <thread>

#include "fakenet/fakenet.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;
namespace fakenet = corvesta::fakenet;

namespace {

// Waits in the page until the selector is there; answers whether it came.
bool page_has(LauncherWindow& w, const std::string& selector) {
    json r = w.eval("for (let i = 0; i < 300; i++) { if (document.querySelector(" + json(selector).dump() +
                        ")) return true; await new Promise((r) => setTimeout(r, 100)); } return false;",
                    40s);
    return r.value("ok", false);
}

json click(LauncherWindow& w, const std::string& selector) {
    return w.eval("const el = document.querySelector(" + json(selector).dump() +
                  "); if (!el) return 'missing'; el.click(); return el.textContent;");
}

}  // namespace

TEST(UninstallWindow, WizardRemovesChosenGroupsAndProfileAtExit) {
    TempHome home;
    PrivateSessionBus bus;
    fakenet::Server api;
    api.reply("POST", "/api/v1/launcher/uninstall-feedback", fakenet::Reply::status_only(204));
    auto env = launcher_env(home.env(), bus, home.root() / "run");
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    const fs::path root = home.root() / "opt" / "corvesta";
    const fs::path outside = home.root() / "outside";
    const fs::path app_data = home.data_home() / "net.corvesta.launcher";
    write_text(root / "app-0.5.17" / "Corvesta", "launcher");
    write_text(outside / "keep.bin", std::string(4096, 'k'));
    write_text(home.data_dir() / "cache" / "blobs" / "ab", std::string(2048, 'c'));
    fs::create_symlink(outside, home.data_dir() / "cache" / "elsewhere");
    write_text(home.data_dir() / "instances" / "alpha" / "options.txt", "o");
    write_text(home.config_home() / "net.corvesta.launcher" / "client_token", "t");
    write_text(app_data / "web" / "store", "w");

    LauncherWindow w(env, {"--uninstall", "--install-root", root.string()});
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();
    ASSERT_TRUE(page_has(w, ".un[data-step=\"1\"] .un-primary:not([disabled])")) << w.stderr_text();
    EXPECT_EQ(w.eval("return location.pathname;")["ok"], "/uninstall");
    {
        // Centred at its own size, not where the ordinary window's size would put it.
        json info = w.window();
        json area = w.eval(
            "return [screen.availLeft, screen.availTop, screen.availWidth, screen.availHeight];")["ok"];
        EXPECT_EQ(info["width"], 720);
        EXPECT_EQ(info["height"], 768);
        EXPECT_EQ(info["x"], area[0].get<int>() + (area[2].get<int>() - 720) / 2)
            << info.dump() << area.dump();
        EXPECT_EQ(info["y"], area[1].get<int>() + (area[3].get<int>() - 768) / 2)
            << info.dump() << area.dump();
    }

    click(w, ".un-primary");
    ASSERT_TRUE(page_has(w, ".un[data-step=\"2\"]"));
    EXPECT_EQ(w.eval("return document.querySelectorAll('.un-opt').length;")["ok"], 5);
    // The launcher's row says in the interface's language that it always goes.
    EXPECT_EQ(w.eval("return document.querySelector('.un-opt[data-key=\"launcher\"] .un-opt-size small')"
                     ".textContent;")["ok"],
              "обязательно");
    click(w, ".un-opt[data-key=\"cache\"]");
    click(w, ".un-opt[data-key=\"auth\"]");
    click(w, ".un-primary");
    ASSERT_TRUE(page_has(w, ".un[data-step=\"3\"]"));
    click(w, ".un-chip[data-code=\"disk_space\"]");
    w.eval(
        "const t = document.querySelector('.un-comment'); t.value = '  места мало \\n'; "
        "t.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    click(w, ".un-primary");
    ASSERT_TRUE(page_has(w, ".un[data-step=\"5\"]")) << w.eval("return document.body.innerText;").dump();
    EXPECT_TRUE(w.snapshot(test_output_dir() / "uninstall-farewell.png"));
    // The game folders stayed: the freed size and what is left read as separate phrases.
    const std::string freed = w.eval("return document.querySelector('.un-freed').innerText;")["ok"];
    EXPECT_TRUE(freed.starts_with("Освобождено ")) << freed;
    EXPECT_NE(freed.find("Б · оставлено "), std::string::npos) << freed;

    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(home.data_dir() / "cache"));
    EXPECT_FALSE(fs::exists(home.config_home() / "net.corvesta.launcher" / "client_token"));
    EXPECT_TRUE(fs::exists(home.data_dir() / "instances" / "alpha" / "options.txt"));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));
    EXPECT_TRUE(fs::exists(app_data));  // the webview still uses it while the window is open

    // The feedback goes beside the run and may land after the farewell.
    auto feedback = api.requests_to("/api/v1/launcher/uninstall-feedback");
    for (int i = 0; i < 100 && feedback.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        feedback = api.requests_to("/api/v1/launcher/uninstall-feedback");
    }
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(feedback[0].body,
              R"({"comment":"места мало","platform":"linux-x86_64","reason":"disk_space","version":")" +
                  built_version() + R"("})");

    click(w, ".un-primary");  // "Готово" closes the window
    EXPECT_EQ(w.wait_exit(30s), 0);
    EXPECT_FALSE(fs::exists(app_data));
    EXPECT_TRUE(fs::exists(outside / "keep.bin"));
}
