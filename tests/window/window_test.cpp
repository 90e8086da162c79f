#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fakenet/fakenet.hpp"
#include "support/temp_home.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;

namespace {

// One test's world: a home, a private session bus and the launcher's environment.
struct Desk {
    TempHome home;
    PrivateSessionBus bus;
    std::map<std::string, std::string> env = launcher_env(home.env(), bus, home.root() / "run");
};

void expect_ready(LauncherWindow& w) {
    ASSERT_TRUE(w.connected()) << w.stderr_text();
    ASSERT_TRUE(w.wait_page_ready()) << w.stderr_text();
}

}  // namespace

TEST(Window, EmbeddedPageBridgeAclAndPolicy) {
    Desk d;
    LauncherWindow w(d.env);
    expect_ready(w);

    json info = w.window();
    EXPECT_EQ(info["uri"], "corvesta://localhost/");
    EXPECT_EQ(info["title"], "Corvesta Launcher");
    EXPECT_EQ(info["width"], 1280);
    EXPECT_EQ(info["height"], 800);
    EXPECT_EQ(info["decorated"], false);
    EXPECT_EQ(info["has_icon"], true);
    EXPECT_EQ(w.eval("return [document.documentElement.lang, document.title, location.pathname];")["ok"],
              json({"ru", "Corvesta Launcher", "/"}));

    // Command round trips through the page's bridge, with the access check in front.
    EXPECT_EQ(w.call("get_launch_mode"), json({{"ok", "normal"}}));
    EXPECT_EQ(w.call("current_os"), json({{"ok", "linux"}}));
    EXPECT_EQ(w.call("set_autostart", {{"enabled", true}}),
              json({{"err", "Автозапуск поддерживается только на Windows"}}));
    for (std::string name :
         {"download_build_v2", "fetch_manifest_v2", "no_such_command", "plugin:window|hide"})
        EXPECT_EQ(w.call(name), json({{"err", "Command " + name + " not allowed by ACL"}})) << name;
    EXPECT_EQ(w.call("plugin:window|is_maximized"), json({{"ok", false}}));
    EXPECT_EQ(w.post_call({{"cmd", "current_os"}}),
              json({{"err", "Вызов лаунчера должен быть строкой JSON"}}));

    // The start document carries the policy with hash sources; client routes get the same.
    json headers = w.eval(R"(
        const out = [];
        for (const path of ['/', '/servers/abc/settings', '/index.html?x=1']) {
            const r = await fetch(path);
            out.push([r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')]);
        }
        return out;)")["ok"];
    ASSERT_EQ(headers.size(), 3u) << headers;
    for (const auto& h : headers) {
        EXPECT_EQ(h[0], 200);
        EXPECT_EQ(h[1], "text/html; charset=utf-8");
        std::string csp = h[2].is_string() ? h[2].get<std::string>() : "";
        EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' 'sha256-"), std::string::npos) << csp;
        EXPECT_NE(csp.find("form-action 'none'"), std::string::npos) << csp;
    }

    // An inline script without a listed hash does not run.
    json blocked = w.eval(R"(
        let violations = 0;
        document.addEventListener('securitypolicyviolation', () => { violations++; });
        const s = document.createElement('script');
        s.textContent = 'window.__injected = 1;';
        document.body.appendChild(s);
        await new Promise((r) => setTimeout(r, 300));
        return [window.__injected === undefined, violations > 0];)")["ok"];
    EXPECT_EQ(blocked, json({true, true}));

    // Navigation away from the embedded files is refused.
    const std::string outside = "http://127.0.0.1:9/elsewhere";
    w.eval("location.href = '" + outside + "'; return true;");
    // The engine may stop such a navigation before the window is asked; either way the window
    // has settled it once the decision shows or the page has answered a few round trips.
    bool decided = false;
    for (int i = 0; i < 20 && !decided; ++i) {
        json seen = w.navigations();
        decided = std::find(seen.begin(), seen.end(), outside) != seen.end();
        if (!decided) w.eval("return await new Promise((r) => requestAnimationFrame(() => r(true)));");
    }
    // A round trip after the decision: an allowed load would have started by now.
    EXPECT_EQ(w.eval("return location.href;")["ok"], "corvesta://localhost/");
    EXPECT_EQ(w.window()["uri"], "corvesta://localhost/");

    // A file the page made itself, opened in place, is saved (no download folder named: the
    // home folder) and the interface stays.
    w.eval(R"(
        window.addEventListener('corvesta-download', (e) => { window.__saved = e.detail; });
        location.href = URL.createObjectURL(new Blob(['made by the page'], { type: 'text/plain' }));
        return true;)");
    ASSERT_TRUE(w.wait_true("window.__saved")) << w.navigations();
    json saved = w.eval("return window.__saved;")["ok"];
    EXPECT_EQ(saved["ok"], true) << saved;
    fs::path file = saved.value("path", "");
    EXPECT_EQ(file.parent_path(), d.home.home()) << saved;
    EXPECT_EQ(read_text(file), "made by the page");
    EXPECT_EQ(w.window()["uri"], "corvesta://localhost/");

    EXPECT_TRUE(w.snapshot(test_output_dir() / "main-window.png"));
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}

TEST(Window, SecondStartShowsTheRunningWindow) {
    Desk d;
    LauncherWindow first(d.env);
    expect_ready(first);
    first.record_events();
    std::string err;
    EXPECT_EQ(run_launcher(d.env, {"--some-argument"}, 60s, &err), 0) << err;
    EXPECT_TRUE(first.wait_event("launcher://window-shown")) << first.events();
    EXPECT_EQ(first.window()["visible"], true);
    first.close_window();
    EXPECT_EQ(first.wait_exit(30s), 0);
}

TEST(Window, CloseRuleWithoutTrayOrWindowManager) {
    Desk d;
    {
        // minimize_to_tray off: closing ends the application.
        LauncherWindow w(d.env);
        expect_ready(w);
        w.close_window();
        EXPECT_EQ(w.wait_exit(30s), 0);
    }
    {
        // On, but there is no tray here and nothing minimises the window: the close still ends it.
        LauncherWindow w(d.env);
        expect_ready(w);
        EXPECT_EQ(w.call("set_minimize_to_tray", {{"enabled", true}}), json({{"ok", nullptr}}));
        EXPECT_EQ(
            w.call("dismiss_launcher_window"),
            json({{"err",
                   "окно не свернулось — включите «Сворачивать в трей», чтобы лаунчер уходил с экрана"}}));
        EXPECT_NE(w.stderr_text().find("[tray] не удалось создать иконку в трее: "), std::string::npos);
        w.close_window();
        EXPECT_EQ(w.wait_exit(30s), 0);
    }
}

TEST(Window, RestoreAndAttention) {
    Desk d;
    LauncherWindow w(d.env);
    expect_ready(w);
    EXPECT_EQ(w.call("restore_launcher_window", {{"crashed", false}}), json({{"ok", nullptr}}));
    EXPECT_EQ(w.window()["urgent"], false);
    EXPECT_EQ(w.call("restore_launcher_window", {{"crashed", true}}), json({{"ok", nullptr}}));
    json info = w.window();
    EXPECT_EQ(info["visible"], true);
    // Without a window manager the window never holds the focus, so attention is requested.
    if (info["focused"] == false) {
        EXPECT_EQ(info["urgent"], true);
    }
    EXPECT_EQ(w.call("restore_launcher_window"),
              json({{"err", "command restore_launcher_window missing required key crashed"}}));
    // The window cannot be made smaller than its minimum size.
    // A size above the minimum is taken as asked, so the window does follow requests here.
    w.resize(1100, 760);
    info = w.wait_window([](const json& i) { return i["width"] == 1100 && i["height"] == 760; });
    ASSERT_EQ(info["width"], 1100) << info;
    w.resize(800, 600);
    info = w.wait_window([](const json& i) { return i["width"] != 1100 || i["height"] != 760; });
    EXPECT_LT(info["width"].get<int>(), 1100) << info;
    EXPECT_GE(info["width"].get<int>(), 1024) << info;
    EXPECT_GE(info["height"].get<int>(), 700) << info;
}

TEST(Window, UninstallModeShapesTheWindow) {
    Desk d;
    LauncherWindow w(d.env, {"--uninstall"});
    expect_ready(w);
    json info = w.window();
    EXPECT_EQ(info["title"], "Corvesta Launcher — Удаление");
    EXPECT_EQ(info["width"], 720);
    EXPECT_EQ(info["height"], 768);
    EXPECT_EQ(info["resizable"], false);
    EXPECT_EQ(w.call("get_launch_mode"), json({{"ok", "uninstall"}}));
    EXPECT_TRUE(w.snapshot(test_output_dir() / "uninstall-window.png"));
    // No tray is even tried, and closing ends it whatever minimize_to_tray says.
    EXPECT_EQ(w.stderr_text().find("[tray]"), std::string::npos);
    w.call("set_minimize_to_tray", {{"enabled", true}});
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}

TEST(Window, LinksOpenWithTheDesktopOpener) {
    Desk d;
    // A stand-in xdg-open first on PATH records what it was given.
    fs::path bin = d.home.root() / "bin";
    fs::path record = d.home.root() / "opened.txt";
    write_text(bin / "xdg-open",
               "#!/bin/sh\n{ printf '%s\\n' \"$@\"; pwd; printf 'MARK=%s\\n' \"$CV_TEST_MARK\"; } > " +
                   record.string() + ".tmp && mv " + record.string() + ".tmp " + record.string() + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    auto env = d.env;
    env["PATH"] = bin.string() + ":" + env["PATH"];
    env["CV_TEST_MARK"] = "kept";
    LauncherWindow w(env);
    expect_ready(w);
    EXPECT_EQ(w.call("open_external_url", {{"url", "javascript:alert(1)"}}),
              json({{"err", "Схема адреса не разрешена: javascript:alert(1)"}}));
    EXPECT_EQ(w.call("open_external_url", {{"url", "HTTPS://corvesta.example/news"}}),
              json({{"ok", nullptr}}));
    // Outside an AppImage the launcher's environment reaches the opener unchanged.
    std::string got = read_text(record);
    EXPECT_NE(got.find("HTTPS://corvesta.example/news\n"), std::string::npos) << got;
    EXPECT_NE(got.find("MARK=kept"), std::string::npos) << got;
    fs::remove(record);
    EXPECT_EQ(w.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
              json({{"err", "Схема адреса не разрешена: file:///etc/passwd"}}));
    EXPECT_FALSE(fs::exists(record));
}

TEST(Window, ToolkitErrorsReachTheLauncherLog) {
    Desk d;
    LauncherWindow w(d.env);
    expect_ready(w);
    w.provoke_gtk_critical();
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
    const std::string line = "[log] Gtk: gtk_widget_show: assertion 'GTK_IS_WIDGET (widget)' failed";
    std::ifstream in(d.home.data_dir() / "logs" / "launcher.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("] " + line + "\n"), std::string::npos) << log;
    EXPECT_NE(w.stderr_text().find(line + "\n"), std::string::npos) << w.stderr_text();
}

// A game that outlived its launcher crashed into a raw error file, the token in its command line:
// the real launcher's start masks it into the game folder before any launch.
TEST(Window, TheStartMasksTheRawErrorFileOfAGameThatOutlivedItsLauncher) {
    Desk d;
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    fs::path game = d.home.data_dir() / "instances/alpha/.minecraft";
    const std::string name = "hs_err_pid" + std::to_string(ended) + ".log";
    fs::create_directories(game / ".cv-jvm-errors");
    fs::permissions(game / ".cv-jvm-errors", fs::perms::owner_all);
    {
        std::ofstream(game / ".cv-jvm-errors" / name)
            << "Command Line: -Xmx2g -Dcorvesta.session.token=raw-token-0123 -cp /a.jar Main\n";
    }
    LauncherWindow w(d.env);
    expect_ready(w);
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
    EXPECT_FALSE(fs::exists(game / ".cv-jvm-errors" / name));
    std::ifstream in(game / name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "Command Line: -Xmx2g -Dcorvesta.session.token=*** -cp /a.jar Main\n");
}

// The bridge's handler lives in a script world of its own: only the launcher's relay in the top
// frame reaches it. The page's own scripts call through the relay; a call posted from a
// sub-frame (which the policy still allows: an empty frame, one written from script, srcdoc)
// is refused, and no frame sees the handler itself.
TEST(Window, BridgeServesTheTopFrameOnly) {
    Desk d;
    LauncherWindow w(d.env);
    expect_ready(w);
    w.sub_frame_helper();
    EXPECT_EQ(w.call("current_os"), json({{"ok", "linux"}}));
    json seen = w.eval(R"(
        const handlerOf = (win) => typeof win.webkit?.messageHandlers?.corvesta;
        const empty = document.createElement('iframe');
        document.body.append(empty);
        const written = document.createElement('iframe');
        document.body.append(written);
        written.contentDocument.open();
        written.contentDocument.write('<p>written</p>');
        written.contentDocument.close();
        const srcdoc = document.createElement('iframe');
        srcdoc.srcdoc = '<p>srcdoc</p>';
        await new Promise((loaded) => {
            srcdoc.addEventListener('load', loaded, { once: true });
            document.body.append(srcdoc);
        });
        const out = { top: [handlerOf(window), window.__CORVESTA_NATIVE__ === true] };
        const call = JSON.stringify({ cmd: 'current_os' });
        for (const [name, frame] of Object.entries({ empty, written, srcdoc })) {
            const win = frame.contentWindow;
            const answer = await win.__cvPostToTop(call);
            out[name] = [handlerOf(win), win.__CORVESTA_NATIVE__ === undefined, answer.failure ?? answer.raw];
            frame.remove();
        }
        return out;)");
    const json refused = {"undefined", true, "Вызов лаунчера из вложенного фрейма отклонён"};
    EXPECT_EQ(seen, json({{"ok",
                           {{"top", {"undefined", true}},
                            {"empty", refused},
                            {"written", refused},
                            {"srcdoc", refused}}}}));
    // The page's own calls still go through.
    EXPECT_EQ(w.call("get_launch_mode"), json({{"ok", "normal"}}));
    w.close_window();
    EXPECT_EQ(w.wait_exit(30s), 0);
}

namespace {

// The lines a screenshot series wrote so far.
std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

size_t frames_in(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("frame "); });
}

// Reads the series file until `done` holds for its lines or `limit` passes.
bool wait_series(const fs::path& p, const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done(lines_of(p))) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done(lines_of(p));
}

}  // namespace

// From the moment the window is mapped until the page has drawn, every frame on the screen is
// dark: GTK's light default background never shows while the web process starts.
TEST(Window, FirstFrameIsDark) {
    Desk d;
    fs::path frames = test_output_dir() / "first-frames";
    fs::remove_all(frames);
    fs::create_directories(frames);
    fs::path series_out = frames / "series.txt";
    int fd = ::open(series_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::map<std::string, std::string> env;
    for (const char* k : {"DISPLAY", "XAUTHORITY"})
        if (const char* v = std::getenv(k)) env[k] = v;
    int series = spawn_process(CORVESTA_FRAME_SERIES, {"0", frames.string()}, env, fd, -1);
    ::close(fd);
    struct Stop {
        int pid;
        ~Stop() { stop_process(pid); }
    } stop{series};
    ASSERT_TRUE(wait_series(
        series_out, [](const auto& l) { return !l.empty() && l[0] == "watching"; }, 10s));

    LauncherWindow w(d.env);
    expect_ready(w);
    ASSERT_EQ(w.eval("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                     "return !!document.body.firstElementChild;")["ok"],
              true);
    // A few frames after the page's own, so the series holds what the page drew.
    size_t seen = frames_in(lines_of(series_out));
    ASSERT_TRUE(wait_series(
        series_out, [&](const auto& l) { return frames_in(l) >= seen + 3; }, 20s));
    stop_process(series);
    stop.pid = -1;

    auto lines = lines_of(series_out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("window ")) << lines[1];
    size_t light = 0, n = 0;
    std::string first;
    for (const auto& l : lines) {
        if (!l.starts_with("frame ")) continue;
        std::istringstream in(l.substr(6));
        std::string index, ms, colour;
        double share = 0;
        in >> index >> ms >> colour >> share;
        if (first.empty()) first = colour;
        if (share > 0.5) ++light;
        ++n;
    }
    EXPECT_GT(n, 3u);
    EXPECT_EQ(light, 0u) << "light frames of " << n << " (series in " << frames << "), the first " << first;
    // The first frame is the theme's background (#08090c), not only "not light".
    ASSERT_EQ(first.size(), 7u);
    for (size_t i = 1; i < 7; i += 2) EXPECT_LT(std::stoi(first.substr(i, 2), nullptr, 16), 0x20) << first;
}

// What the first frame does not need comes after it: when the webview first asks for the start
// document, the launcher has neither libcurl nor OpenSSL mapped; the first command that goes to
// the network loads them and is answered.
TEST(Window, NetworkLibrariesLoadAfterTheFirstFrame) {
    Desk d;
    corvesta::fakenet::Server api;
    api.reply("GET", "/api/v2/servers/catalog", corvesta::fakenet::Reply::json(json::array()));
    d.env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    LauncherWindow w(d.env);
    expect_ready(w);

    auto has = [](const json& names, const std::string& prefix) {
        return std::any_of(names.begin(), names.end(),
                           [&](const json& n) { return n.get<std::string>().starts_with(prefix); });
    };
    json libs = w.libraries();
    const json& first = libs["first_request"];
    ASSERT_TRUE(has(first, "libwebkit2gtk-4.1.so")) << first;  // the list is the real one
    for (const char* lib : {"libcurl.so", "libssl.so", "libcrypto.so"}) EXPECT_FALSE(has(first, lib)) << lib;

    EXPECT_EQ(w.call("list_profiles"), json({{"ok", json::array()}}));
    json now = w.libraries()["now"];
    for (const char* lib : {"libcurl.so", "libssl.so", "libcrypto.so"}) EXPECT_TRUE(has(now, lib)) << lib;
}
