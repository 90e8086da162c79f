#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// The answer's value; an error answer shows up as its text so it can never pass for a value.
}  // namespace

namespace {

// A stand-in xdg-open that records its arguments, environment, folder and pid, then exits with
// the given code after the given pause.
fs::path make_opener(const TempHome& home, int exit_code, int pause_s = 0) {
    fs::path bin = home.root() / "opener-bin";
    fs::path out = home.root() / "opener-record";
    // The record is written under a temporary name and then renamed, so a reader finds a whole
    // record or none. Each kind of line has its own prefix, and sed marks the environment lines so
    // that a variable cannot be mistaken for an argument. The pid is the script's own, which it
    // keeps until it exits.
    std::string script =
        "#!/bin/sh\n"
        "{ echo \"pid=$$\"; echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; env | sed "
        "'s/^/env:/'; } > " +
        out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n";
    // The pause comes after the rename, so the record can be read while the opener is still
    // running.
    if (pause_s) script += "sleep " + std::to_string(pause_s) + "\n";
    script += "exit " + std::to_string(exit_code) + "\n";
    write_text(bin / "xdg-open", script);
    // Without the execute bit the script could not be started as a program.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return bin;
}

// Returns what follows `prefix` on each line that begins with it, in the order of the record;
// "arg=" thus gives the arguments in the order they were passed.
std::vector<std::string> record_lines(const TempHome& home, const std::string& prefix) {
    std::vector<std::string> out;
    std::string text = read_text(home.root() / "opener-record");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // On a last line without a newline `end` is npos; the length is then far too large and
        // substr cuts it at the end of the text.
        std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        if (end == std::string::npos) break;
        // After a final newline `start` equals the size and the loop ends, so no empty line is
        // added.
        start = end + 1;
    }
    return out;
}

std::map<std::string, std::string> record_env(const TempHome& home) {
    std::map<std::string, std::string> env;
    for (const auto& l : record_lines(home, "env:")) {
        // Splits at the first '=', so a value may hold more of them: "A=b=c" gives "b=c" for A. A
        // line without one, such as the second line of a value that spans several, is skipped.
        auto eq = l.find('=');
        if (eq != std::string::npos) env[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return env;
}

}  // namespace

TEST(DesktopCommands, OpenLinkFromAppImageWithCleanedEnvironment) {
    TempHome home;
    fs::path bin = make_opener(home, 0);
    std::string mount = "/tmp/.mount_corvestaXYZ";
    auto env = home.env();
    // The trailing slash is deliberate input: the folders below must be recognised as lying in the
    // mount although they are listed under the path without it.
    env["APPDIR"] = mount + "/";
    env["APPIMAGE"] = "/home/u/Corvesta.AppImage";
    env["OWD"] = "/home/u";
    env["ARGV0"] = "Corvesta.AppImage";
    env["GDK_BACKEND"] = "x11";
    env["GTK_THEME"] = "Adwaita";
    env["PATH"] = mount + "/usr/bin:" + bin.string() + ":" + mount + "-neighbour/bin:/usr/bin:/bin";
    env["XDG_DATA_DIRS"] = mount + "/usr/share:/usr/share";
    // Both folders lie in the mount, so nothing would remain, and the variable is expected to be
    // absent rather than empty.
    env["LD_LIBRARY_PATH"] = mount + "/usr/lib:" + mount + "/lib";
    // A value with a colon but no mount path in it must come through as it is.
    env["CV_UNTOUCHED"] = "a:b";
    ShellProcess shell(env);
    // The scheme is accepted in capitals and the address reaches the opener as one argument, its
    // case unchanged.
    EXPECT_EQ(shell.call("open_external_url", {{"url", "HTTPS://corvesta.example/a?b=c"}}),
              (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(record_lines(home, "arg="), std::vector<std::string>{"HTTPS://corvesta.example/a?b=c"});
    EXPECT_EQ(record_lines(home, "cwd="), std::vector<std::string>{home.home().string()});
    auto seen = record_env(home);
    for (const char* gone :
         {"APPDIR", "APPIMAGE", "OWD", "ARGV0", "GDK_BACKEND", "GTK_THEME", "LD_LIBRARY_PATH"})
        EXPECT_EQ(seen.count(gone), 0u) << gone;
    // A folder whose name merely begins like the mount folder counts as inside it.
    EXPECT_EQ(seen["PATH"], bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(seen["XDG_DATA_DIRS"], "/usr/share");
    EXPECT_EQ(seen["CV_UNTOUCHED"], "a:b");
    EXPECT_EQ(seen["HOME"], home.home().string());
    EXPECT_EQ(shell.finish(), 0);
}

TEST(DesktopCommands, OpenerFailuresAndLongRunningOpener) {
    TempHome home;
    {
        make_opener(home, 4);
        auto env = home.env();
        // Setting APPDIR is what sends the link to xdg-open on PATH instead of to the desktop's
        // opener.
        env["APPDIR"] = "/tmp/.mount_none";
        // The system folders are needed too, since the script itself calls env, sed and mv.
        env["PATH"] = (home.root() / "opener-bin").string() + ":/usr/bin:/bin";
        ShellProcess shell(env);
        EXPECT_EQ(shell.call("open_external_url", {{"url", "mailto:team@corvesta.example"}})["err"],
                  "xdg-open завершился с ошибкой: exit status: 4");
        EXPECT_EQ(shell.finish(), 0);
    }
    {
        // Still running after 3 s: answered, and the opener is reaped once it ends.
        make_opener(home, 0, 5);
        auto env = home.env();
        env["APPDIR"] = "/tmp/.mount_none";
        env["PATH"] = (home.root() / "opener-bin").string() + ":/usr/bin:/bin";
        ShellProcess shell(env);
        EXPECT_EQ(ok_of(shell.call("open_external_url", {{"url", "tel:+70000000000"}})), nullptr);
        // The script wrote its record before it began to sleep, so this is the pid of the running
        // opener and not the one left by the block above.
        std::string pid = record_lines(home, "pid=").at(0);
        auto deadline = std::chrono::steady_clock::now() + 30s;
        // An ended child keeps its /proc entry until its parent waits for it, so the entry
        // disappearing shows the reaping. This has to be seen before finish(), while the shell is
        // still the parent. The opener lasts about 5 s, well within the 30 s allowed.
        while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(fs::exists("/proc/" + pid)) << "opener " << pid << " left behind";
        EXPECT_EQ(shell.finish(), 0);
    }
    {
        auto env = home.env();
        env["APPDIR"] = "/tmp/.mount_none";
        // No xdg-open can be found on this PATH, so the start itself fails, unlike the exit with
        // code 4 above.
        env["PATH"] = (home.root() / "empty").string();
        ShellProcess shell(env);
        EXPECT_EQ(shell.call("open_external_url", {{"url", "https://corvesta.example"}})["err"],
                  "Не удалось запустить xdg-open: No such file or directory (os error 2)");
        EXPECT_EQ(shell.finish(), 0);
    }
}

TEST(DesktopCommands, LinkSchemesAndTheDesktopOpener) {
    TempHome home;
    ShellProcess shell(home.env());
    // The rows fix the limits of the check: the scheme may be in any case, http needs both
    // slashes, nothing has to follow "mailto:", and a leading space is not trimmed away.
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://corvesta.example", true},
        {"HTTP://corvesta.example", true},
        {"mailto:", true},
        {"tel:anything at all", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http:/corvesta.example", false},
        {"", false},
        {" https://corvesta.example", false},
    };
    for (const auto& c : cases) {
        json r = shell.call("open_external_url", {{"url", c.url}});
        json expected =
            c.allowed ? json{{"ok", nullptr}} : json{{"err", "Схема адреса не разрешена: " + c.url}};
        // With the id removed the whole answer is compared, so it must hold either ok or err and
        // nothing else.
        r.erase("id");
        EXPECT_EQ(r, expected) << c.url;
    }
    EXPECT_EQ(shell.finish(), 0);
    // Outside an AppImage every allowed link goes to the desktop's opener, unchanged.
    std::vector<std::string> opened;
    // Lines without a "desktop" key give an empty string and are passed over. The exact list below
    // also shows that no refused address was handed on.
    for (const auto& l : shell.other_lines())
        if (l.value("desktop", "") == "open_url") opened.push_back(l["url"]);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://corvesta.example", "HTTP://corvesta.example",
                                                "mailto:", "tel:anything at all"}));
}

TEST(DesktopCommands, SavedLogsNeverReplaceEachOther) {
    TempHome home;
    ShellProcess shell(home.env());
    json a = shell.call("save_log", {{"content", "первый"}});
    json b = shell.call("save_log", {{"content", "второй"}});
    ASSERT_TRUE(a.contains("ok")) << a;
    ASSERT_TRUE(b.contains("ok")) << b;
    fs::path pa = a["ok"].get<std::string>(), pb = b["ok"].get<std::string>();
    EXPECT_EQ(pa.parent_path(), home.data_dir() / "logs");
    EXPECT_NE(pa, pb);
    EXPECT_EQ(read_text(pa), "первый");
    EXPECT_EQ(read_text(pb), "второй");
    std::string na = pa.filename().string();
    // The plain name has 28 characters: 9 for "launcher_", 15 for the date and time, 4 for ".log".
    // The first 24 therefore identify the second in which a log was saved.
    ASSERT_EQ(na.size(), std::string("launcher_20260101-120000.log").size()) << na;
    // The clock may move on between the two calls, so the "-2" ending is required only when both
    // names carry the same second.
    if (pa.filename().string().substr(0, 24) == pb.filename().string().substr(0, 24)) {
        EXPECT_EQ(pb.filename().string(), na.substr(0, 24) + "-2.log");
    }
    EXPECT_EQ(shell.finish(), 0);
    // A logs folder that cannot be made.
    auto env = home.env();
    write_text(home.root() / "plain-file", "x");
    // A folder cannot be made beneath a plain file, whatever rights the user running the test has.
    env["XDG_DATA_HOME"] = (home.root() / "plain-file").string();
    ShellProcess blocked(env);
    std::string err = blocked.call("save_log", {{"content", "x"}}).value("err", "");
    // Only the start of the message is compared; the system's own reason follows the colon.
    EXPECT_EQ(err.rfind("mkdir " + (home.root() / "plain-file" / "Corvesta" / "logs").string() + ": ", 0), 0u)
        << err;
    EXPECT_EQ(blocked.finish(), 0);
}

TEST(DesktopCommands, SmallCommandsAndTheTrayTooltip) {
    TempHome home;
    {
        ShellProcess shell(home.env());
        EXPECT_EQ(ok_of(shell.call("current_os")), "linux");
        EXPECT_EQ(ok_of(shell.call("autostart_enabled")), false);
        // Switching autostart off is refused just like switching it on, although the state can be
        // read and is false.
        EXPECT_EQ(shell.call("set_autostart", {{"enabled", true}})["err"],
                  "Автозапуск поддерживается только на Windows");
        EXPECT_EQ(shell.call("set_autostart", {{"enabled", false}})["err"],
                  "Автозапуск поддерживается только на Windows");
        EXPECT_EQ(ok_of(shell.call("get_launch_mode")), "normal");
        EXPECT_EQ(ok_of(shell.call("set_minimize_to_tray", {{"enabled", true}})), nullptr);
        EXPECT_EQ(ok_of(shell.call("notify_update_available", {{"version", "0.5.18"}})), nullptr);
        EXPECT_EQ(ok_of(shell.call("reset_tray_tooltip")), nullptr);
        EXPECT_EQ(shell.finish(), 0);
        // Without a tray only the notification goes out.
        std::vector<json> desk;
        for (const auto& l : shell.other_lines())
            if (l.contains("desktop")) desk.push_back(l);
        // A count of one shows that neither the tray setting nor the tooltip reset sent anything
        // to the desktop; it also guards the desk[0] reads below.
        ASSERT_EQ(desk.size(), 1u);
        EXPECT_EQ(desk[0]["desktop"], "notify");
        EXPECT_EQ(desk[0]["title"], "Corvesta — есть обновление");
        EXPECT_EQ(
            desk[0]["body"],
            "Версия 0.5.18 скачивается в фоне. Поставим при следующем запуске лаунчера — или откройте его и "
            "нажмите «Установить». Запуск игры до обновления недоступен.");
    }
    {
        // With a tray the same notice also changes the tooltip, and the reset puts back the text
        // without the version.
        ShellProcess shell(home.env(), {"--tray"});
        shell.call("notify_update_available", {{"version", "0.5.18"}});
        shell.call("reset_tray_tooltip");
        EXPECT_EQ(shell.finish(), 0);
        std::vector<std::string> tips;
        for (const auto& l : shell.other_lines())
            if (l.value("desktop", "") == "tray_tooltip") tips.push_back(l["text"]);
        EXPECT_EQ(tips, (std::vector<std::string>{"Corvesta Launcher — доступно обновление 0.5.18",
                                                  "Corvesta Launcher"}));
    }
}

TEST(DesktopCommands, WindowRulesThroughTheDesktop) {
    TempHome home;
    // Collects the operations in the order they were written, so one comparison at the end covers
    // the whole sequence, including the calls that must cause none.
    auto desktop_ops = [](const ShellProcess& s) {
        std::vector<std::string> ops;
        for (const auto& l : s.other_lines())
            if (l.contains("desktop")) ops.push_back(l["desktop"]);
        return ops;
    };
    {
        // With a tray and minimise-to-tray on, the window hides; otherwise it is minimised.
        ShellProcess shell(home.env(), {"--tray"});
        // There is a tray, but minimise-to-tray has not been turned on yet, so this first call
        // minimises.
        EXPECT_EQ(ok_of(shell.call("dismiss_launcher_window")), nullptr);
        shell.call("set_minimize_to_tray", {{"enabled", true}});
        EXPECT_EQ(ok_of(shell.call("dismiss_launcher_window")), nullptr);
        // Hidden and minimised: a restore brings it back; a crash also asks for focus.
        EXPECT_EQ(ok_of(shell.call("restore_launcher_window", {{"crashed", true}})), nullptr);
        // Visible and not minimised: nothing to do.
        EXPECT_EQ(ok_of(shell.call("restore_launcher_window", {{"crashed", false}})), nullptr);
        // The text "yes" is not converted to a boolean; the command is refused and adds no window
        // operation.
        EXPECT_EQ(shell.call("restore_launcher_window", {{"crashed", "yes"}})["err"],
                  "invalid args `crashed` for command `restore_launcher_window`: invalid type: string "
                  "\"yes\", expected a "
                  "boolean");
        EXPECT_EQ(shell.finish(), 0);
        // The first dismiss gives window_minimize and the second window_hide. The restore after a
        // crash gives window_unminimize, window_show and window_focus, and the last two calls give
        // nothing.
        EXPECT_EQ(desktop_ops(shell),
                  (std::vector<std::string>{"window_minimize", "window_hide", "window_unminimize",
                                            "window_show", "window_focus"}));
    }
}
