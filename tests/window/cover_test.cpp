// The loading cover on the real window: a game on the demo fake network loads while the window
// is covered, and the release gives the window back the place and size it had.
#include <gtest/gtest.h>

#include <thread>

#include "support/demo_network.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;

namespace {

// Waits until the window reports the geometry (the window system answers a move later).
json wait_geometry(LauncherWindow& w, int x, int y, int width, int height) {
    json info;
    for (int i = 0; i < 50; ++i) {
        info = w.window();
        if (info["x"] == x && info["y"] == y && info["width"] == width && info["height"] == height) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return info;
}

}  // namespace

TEST(Window, LoadingCoverRoundTripKeepsTheGeometry) {
    DemoNetwork net;
    PrivateSessionBus bus;
    auto env = launcher_env(net.home.env(), bus, net.home.root() / "run");
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = net.api.origin();
    env["TESTGAME_SCRIPT"] = "print:[12:00:00] [main/INFO]: ModLauncher running|hang";
    LauncherWindow w(env);
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();

    json login = w.call(
        "auth_login", demo_login_args([&](const std::string& cmd, const json& a) { return w.call(cmd, a); }));
    ASSERT_EQ(login["ok"]["kind"], "Success") << login;
    json launched = w.call("launch_v2", demo_launch_args(login["ok"]["data"]), std::chrono::minutes(5));
    ASSERT_TRUE(launched.contains("ok")) << launched << w.stderr_text();

    // The player has put the window somewhere of their own.
    w.resize(1100, 760);
    w.move(120, 90);
    json before = wait_geometry(w, 120, 90, 1100, 760);
    ASSERT_EQ(before["width"], 1100) << before;
    ASSERT_EQ(before["x"], 120) << before;

    EXPECT_EQ(w.call("l31_cover", {{"on", true}}), json({{"ok", {{"covered", true}, {"reason", nullptr}}}}));
    EXPECT_EQ(w.window()["visible"], true);
    // A window manager would now hold it over the whole screen.
    w.move(0, 0);
    w.resize(1600, 1000);
    wait_geometry(w, 0, 0, 1600, 1000);
    EXPECT_EQ(w.call("l31_cover", {{"on", true}}), json({{"ok", {{"covered", true}, {"reason", nullptr}}}}));

    EXPECT_EQ(w.call("l31_release"), json({{"ok", nullptr}}));
    json after = wait_geometry(w, 120, 90, 1100, 760);
    EXPECT_EQ(after["x"], 120) << after;
    EXPECT_EQ(after["y"], 90) << after;
    EXPECT_EQ(after["width"], 1100) << after;
    EXPECT_EQ(after["height"], 760) << after;
    EXPECT_EQ(after["visible"], true);

    EXPECT_EQ(w.call("game_window_visible"), json({{"ok", false}}));
    EXPECT_EQ(w.call("kill_minecraft")["ok"], launched["ok"]["pid"]);
    w.close_window();
    EXPECT_EQ(w.wait_exit(std::chrono::seconds(30)), 0);
}

TEST(Window, MenuArtArrivesAsBytesThroughTheBridge) {
    TempHome home;
    PrivateSessionBus bus;
    fs::path game = home.data_dir() / "instances" / "alpha" / ".minecraft";
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg";
    write_text(game / "bg.jpg", jpeg);
    write_text(game / "config/fancymenu/customization/title.txt",
               "layout-meta {\n identifier = title_screen\n is_enabled = true\n}\n"
               "menu_background {\n background_type = image\n image_path = [source:local]bg.jpg\n}\n");
    LauncherWindow w(launcher_env(home.env(), bus, home.root() / "run"));
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();
    json bytes = json::array();
    for (unsigned char c : jpeg) bytes.push_back(int(c));
    EXPECT_EQ(w.call("l31_menu_art", {{"slug", "alpha"}}), json({{"ok", bytes}}));
    EXPECT_EQ(w.call("l31_menu_art", {{"slug", "beta"}}), json({{"ok", json::array()}}));
    w.close_window();
    EXPECT_EQ(w.wait_exit(std::chrono::seconds(30)), 0);
}
