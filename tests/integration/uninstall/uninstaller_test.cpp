// The uninstaller's scan, run, cancel, feedback and install-root check through command-shell,
// over a real temporary home with files in every group and a link to an outside folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"

using namespace corvesta::test;

namespace {

// A populated home for one test. The paths are built from home, so it has to stay the first
// member. The sizes are picked to be told apart in a scan: the launcher has 8 + 100 = 108 bytes,
// the cache 300, the instances five files of one byte each. The outside folder holds 5000 bytes
// and is reachable through a link in the cache, so following that link would show up as a wrong
// size or a lost file.
struct Tree {
    TempHome home;
    fs::path root = home.root() / "opt" / "corvesta-app";
    fs::path outside = home.root() / "outside";
    fs::path app_data = home.data_home() / "net.corvesta.launcher";
    fs::path app_config = home.config_home() / "net.corvesta.launcher";
    fs::path log_file = home.root() / "corvesta-uninstall.log";

    Tree() {
        write_text(root / "app-0.5.17" / "Corvesta", "launcher");
        write_text(root / "app-0.5.17" / "lib.so", std::string(100, 'l'));
        write_text(outside / "big.bin", std::string(5000, 'o'));
        write_text(home.data_dir() / "cache" / "blobs" / "ab", std::string(300, 'c'));
        fs::create_symlink(outside, home.data_dir() / "cache" / "elsewhere");
        // Four folders, of which the scan is expected to count two as builds: the two assets
        // folders are left out of the count, though their bytes still belong to the group.
        for (auto d : {"alpha", "beta", "assets", "assets-old"})
            write_text(home.data_dir() / "instances" / d / "options.txt", "x");
        write_text(home.data_dir() / "instances" / "stray.txt", "s");
        write_text(home.data_dir() / "config" / "session.bin", "secret");
        write_text(app_config / "client_token", "tok");
        write_text(app_data / "logs" / "web.log", "w");
        write_text(home.root() / "corvesta-install.log", "old install");
    }

    // Without the switch the shell starts in its normal mode, where a run is refused; the install
    // root is passed either way.
    std::vector<std::string> args(bool uninstall = true) const {
        std::vector<std::string> a = {"--install-root", root.string()};
        if (uninstall) a.push_back("--uninstall");
        return a;
    }
};

// Runs to the done event; answers it and the log events seen before it.
json run(ShellProcess& shell, const json& options, std::vector<json>* logs = nullptr) {
    // The command's own answer is just null; the outcome comes in the done event, so both are
    // awaited. The events of other names stay queued, which lets a test read the progress after
    // this returns.
    int id = shell.next_id();
    shell.send({{"id", id}, {"cmd", "uninstall_run"}, {"args", {{"options", options}}}});
    auto answer = shell.wait_answer(id, std::chrono::seconds(60));
    EXPECT_EQ(answer["ok"], nullptr) << answer.dump();
    auto done = shell.wait_event("uninstaller://done");
    EXPECT_TRUE(done.has_value());
    // Log lines may trail the done event, so they are drained until 200 ms pass without one.
    // Without a list they stay unread in the queue.
    if (logs)
        while (auto l = shell.wait_event("uninstaller://log", std::chrono::milliseconds(200)))
            logs->push_back((*l)["payload"]);
    return done ? (*done)["payload"] : json();
}

// The feedback task writes its line on its own schedule; look until it is there or time is up.
bool log_gets(const fs::path& file, const std::string& needle) {
    // 200 looks 50 ms apart give the line about ten seconds to appear.
    for (int i = 0; i < 200; ++i) {
        if (read_text(file).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Both the level and the whole text must match, so a changed path or word in a message counts as
// absent.
bool has_msg(const std::vector<json>& logs, const std::string& level, const std::string& msg) {
    for (const auto& l : logs)
        if (l["level"] == level && l["msg"] == msg) return true;
    return false;
}

}  // namespace

TEST(Uninstall, ScanMeasuresGroupsWithoutFollowingLinks) {
    Tree t;
    ShellProcess shell(t.home.env(), t.args());
    auto scan = shell.call("uninstall_scan")["ok"];
    ASSERT_TRUE(scan.is_object()) << scan.dump();
    EXPECT_EQ(scan["version"], built_version());
    EXPECT_EQ(scan["installRoot"], t.root.string());
    // Alpha and beta. The assets folders and the stray file beside them are not builds.
    EXPECT_EQ(scan["buildsCount"], 2);
    EXPECT_EQ(scan["urlHandlerRegistered"], false);
    EXPECT_EQ(scan["relocated"], false);
    std::vector<std::string> keys;
    for (const auto& i : scan["items"]) keys.push_back(i["key"]);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"launcher", "cache", "instances", "auth", "urlhandler", "logs"}));
    const auto& items = scan["items"];
    // "launcher" is 8 bytes and lib.so is 100.
    EXPECT_EQ(items[0]["sizeBytes"], 108);
    EXPECT_EQ(items[0]["exists"], true);
    EXPECT_EQ(items[1]["paths"], json::array({(t.home.data_dir() / "cache").string()}));
    EXPECT_EQ(items[1]["sizeBytes"], 300);  // the outside folder behind the link is not counted
    // Four options.txt files and stray.txt, one byte each: the group's size takes in what the
    // build count skips.
    EXPECT_EQ(items[2]["sizeBytes"], 5);
    EXPECT_EQ(items[3]["paths"],
              json::array({(t.app_config / "client_token").string(),
                           (t.home.data_dir() / "config" / "session.bin").string(), t.app_data.string()}));
    // The group is listed with its registry path even though nothing is registered, so the list
    // keeps its six entries and their order.
    EXPECT_EQ(items[4]["exists"], false);
    EXPECT_EQ(items[4]["paths"], json::array({"HKCU\\Software\\Classes\\corvesta"}));
    EXPECT_EQ(items[5]["paths"],
              json::array({(t.home.data_dir() / "logs").string(), (t.app_data / "logs").string()}));
}

TEST(Uninstall, RunRemovesOnlyChosenGroupsAndLogs) {
    Tree t;
    {
        ShellProcess shell(t.home.env(), t.args());
        std::vector<json> logs;
        // The unknown key must not fail the run, and the groups left out of the list must survive
        // with a KEEP line in the log.
        auto done = run(shell, {{"keys", {"launcher", "logs", "urlhandler", "unknown"}}}, &logs);
        EXPECT_EQ(done["ok"], true);
        EXPECT_EQ(done["errorCode"], nullptr);
        EXPECT_EQ(done["lockedPath"], nullptr);
        EXPECT_FALSE(fs::exists(t.root));
        EXPECT_FALSE(fs::exists(t.app_data / "logs"));
        EXPECT_TRUE(fs::exists(t.home.data_dir() / "cache" / "blobs" / "ab"));
        EXPECT_TRUE(fs::exists(t.home.data_dir() / "instances" / "alpha" / "options.txt"));
        EXPECT_TRUE(fs::exists(t.home.data_dir() / "config" / "session.bin"));
        EXPECT_EQ(read_text(t.outside / "big.bin").size(), 5000u);
        // The old install log is no chosen path but a trace of the installation, which a run
        // clears whatever the keys are; the run with an empty list below checks the same.
        EXPECT_FALSE(fs::exists(t.home.root() / "corvesta-install.log"));
        EXPECT_TRUE(has_msg(logs, "warn", "[KEEP] кэш сборок оставлен по решению пользователя"));
        EXPECT_TRUE(has_msg(logs, "warn", "[KEEP] локальные сохранения оставлены"));
        EXPECT_TRUE(has_msg(
            logs, "warn", "[KEEP] авторизация Corvesta ID сохранена — при возвращении вход не понадобится"));
        EXPECT_TRUE(has_msg(logs, "ok", "удалена файлы лаунчера · " + t.root.string()));
        shell.finish();
    }
    const std::string log = read_text(t.log_file);
    EXPECT_NE(log.find("] [warn] [KEEP] локальные сохранения оставлены\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] [ok] удалена логи · "), std::string::npos) << log;
    // A line opens with a bracket and 19 characters of time at positions 1 to 19, so "] [" starts
    // at position 20. The length is asserted first because substr throws when its start lies past
    // the end.
    ASSERT_GE(log.size(), 22u);
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(20, 3), "] [");
    struct stat st {};
    ASSERT_EQ(::stat(t.log_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Uninstall, AccountDataGoesAndProfileFolderAtExit) {
    Tree t;
    {
        ShellProcess shell(t.home.env(), t.args());
        std::vector<json> logs;
        // A null reason is accepted like one that is left out.
        auto done = run(shell, {{"keys", {"cache", "instances", "auth"}}, {"reason", nullptr}}, &logs);
        EXPECT_EQ(done["ok"], true);
        EXPECT_FALSE(fs::exists(t.home.data_dir() / "cache"));
        EXPECT_FALSE(fs::exists(t.home.data_dir() / "instances"));
        EXPECT_FALSE(fs::exists(t.app_config / "client_token"));
        // The session was the folder's single file, and the emptied folder has to go with it.
        EXPECT_FALSE(fs::exists(t.home.data_dir() / "config"));
        EXPECT_TRUE(fs::exists(t.app_data));  // kept until the window closes
        EXPECT_EQ(read_text(t.outside / "big.bin").size(), 5000u);
        EXPECT_TRUE(has_msg(logs, "ok", "токены входа удалены · веб-профиль очистится при выходе"));
        EXPECT_TRUE(has_msg(logs, "ok", "удалён " + (t.app_config / "client_token").string()));
        // The launcher's 108 bytes are in the sum although its key was not sent: the launcher
        // folder goes in an uninstall run regardless. The bound is a minimum of 413, which leaves
        // room for the token and session bytes.
        EXPECT_GE(done["freedBytes"].get<uint64_t>(), 108u + 300u + 5u);
        EXPECT_EQ(shell.finish(), 0);
    }
    // Checked after the shell has ended, because the folder is removed as the process exits and
    // not during the run.
    EXPECT_FALSE(fs::exists(t.app_data));
}

TEST(Uninstall, RunRefusedOutsideUninstallMode) {
    Tree t;
    // The same install root but no uninstall switch, so the refusal below comes from the mode and
    // not from a missing folder.
    ShellProcess shell(t.home.env(), t.args(false));
    EXPECT_EQ(shell.call("get_launch_mode")["ok"], "normal");
    auto a = shell.call("uninstall_run", {{"options", {{"keys", {"launcher"}}}}});
    EXPECT_TRUE(a.contains("err"));
    EXPECT_TRUE(fs::exists(t.root));
    // Options without keys are named as a parse error even in this mode. An empty list is a valid
    // choice, a missing one is not.
    auto missing = shell.call("uninstall_run", {{"options", {{"reason", "lag"}}}});
    EXPECT_NE(missing.value("err", "").find("missing field `keys`"), std::string::npos) << missing.dump();
    EXPECT_EQ(shell.call("uninstall_find_blockers")["ok"], json::array());
    EXPECT_EQ(shell.call("uninstall_kill_blockers")["ok"], 0);
}

TEST(Uninstall, CancelDuringManyFiles) {
    Tree t;
    // Enough files that the deletion is still going when the cancel arrives.
    for (int i = 0; i < 20000; ++i)
        write_text(t.home.data_dir() / "instances" / "alpha" / std::to_string(i), "");
    ShellProcess shell(t.home.env(), t.args());
    int id = shell.next_id();
    // Sent without waiting for its answer, so that the cancel can follow while the run is under
    // way.
    shell.send({{"id", id}, {"cmd", "uninstall_run"}, {"args", {{"options", {{"keys", {"instances"}}}}}}});
    // The first file's progress comes after every file was counted.
    for (;;) {
        // The opening event, sent while processes are being stopped, has a total of 0 and is
        // skipped. A total above 0 means that deletion has begun.
        auto p = shell.wait_event("uninstaller://progress");
        ASSERT_TRUE(p.has_value());
        if ((*p)["payload"]["filesTotal"] != 0) break;
    }
    shell.call("uninstall_cancel");
    auto done = shell.wait_event("uninstaller://done", std::chrono::seconds(60));
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ((*done)["payload"]["ok"], false);
    EXPECT_EQ((*done)["payload"]["errorCode"], "CANCELLED");
    EXPECT_EQ((*done)["payload"]["errorMessage"], "Удаление прервано");
    EXPECT_TRUE(fs::exists(t.root));  // later entries were never reached
    // A cancelled run still answers null and not an error; the cancellation is told by the done
    // event alone.
    EXPECT_EQ(shell.wait_answer(id)["ok"], nullptr);
    EXPECT_NE(read_text(t.log_file).find("] [warn] удаление прервано пользователем\n"), std::string::npos);
}

TEST(Uninstall, SuspiciousInstallRootsAreRefused) {
    Tree t;
    // The name fits but the content does not: there is no app folder and no executable inside.
    fs::create_directories(t.home.root() / "corvesta-empty" / "x");
    fs::create_symlink(t.root, t.home.root() / "corvesta-link");
    fs::create_directories(t.home.home() / "corvesta");
    const std::string home_with_launcher = (t.home.home() / "corvesta").string();
    // This file at current/Corvesta is what makes the folder pass as a launcher folder in the last
    // check, even though it is empty.
    write_text(t.home.home() / "corvesta" / "current" / "Corvesta", "");
    // A folder named like the executable is not the executable.
    fs::create_directories(t.home.root() / "corvesta-dataish" / "Corvesta");
    // A launcher folder that holds a base folder of the user.
    const fs::path outer = t.home.root() / "corvesta-outer";
    // The app folder makes it look genuine, so the refusal has to come from the cache folder that
    // the changed environment places inside it.
    fs::create_directories(outer / "app-0.5.17");
    fs::create_directories(outer / "xdg-cache");
    auto outer_env = t.home.env();
    outer_env["XDG_CACHE_HOME"] = (outer / "xdg-cache").string();
    // A home folder that looks like a launcher folder is still the home folder.
    const fs::path odd_home = t.home.root() / "corvesta-home";
    fs::create_directories(odd_home / "app-0.5.17");
    auto odd_home_env = t.home.env();
    odd_home_env["HOME"] = odd_home.string();
    struct Case {
        std::string root;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"/", t.home.env()},
        {t.home.home().string(), t.home.env()},
        {(t.home.root() / "corvesta-empty").string(), t.home.env()},
        {(t.home.root() / "corvesta-link").string(), t.home.env()},
        {(t.home.root() / "corvesta-dataish").string(), t.home.env()},
        {t.home.data_dir().string(), t.home.env()},
        {outer.string(), outer_env},
        {odd_home.string(), odd_home_env},
    };
    for (const auto& [c, env] : cases) {
        // The root and the environment are fixed when the process starts, so each row gets its own
        // shell over the shared tree.
        ShellProcess shell(env, {"--uninstall", "--install-root", c});
        auto scan = shell.call("uninstall_scan")["ok"];
        // A refused root is treated as no root at all: the scan still answers, but the launcher
        // group has no path that a run could delete.
        EXPECT_EQ(scan["installRoot"], nullptr) << c;
        EXPECT_EQ(scan["items"][0]["paths"], json::array()) << c;
        shell.finish();
        // The rows share one log, so the search includes the row's path and the line end. That way
        // one row's refusal cannot stand in for another's, as "/" would otherwise match the start
        // of any path.
        EXPECT_NE(read_text(t.log_file).find("] [WARN] подозрительный InstallLocation отклонён: " + c + "\n"),
                  std::string::npos)
            << c;
    }
    // A real launcher folder of this user inside the home is fine.
    ShellProcess shell(t.home.env(), {"--uninstall", "--install-root", home_with_launcher});
    EXPECT_EQ(shell.call("uninstall_scan")["ok"]["installRoot"], home_with_launcher);
}

TEST(Uninstall, FeedbackGoesOnceWithItsOutcome) {
    // The rows are a reason alone, a comment that the server fails, and a comment of blanks. The
    // field that was not given is sent as null, a real comment keeps its outer spaces, and blanks
    // alone send nothing.
    struct Case {
        json options;
        int status;
        bool sent;
        std::string body, warn;
    } cases[] = {
        {{{"keys", json::array()}, {"reason", "lag"}},
         200,
         true,
         R"({"comment":null,"platform":"linux-x86_64","reason":"lag","version":")" + built_version() +
             R"("})",
         ""},
        {{{"keys", json::array()}, {"comment", "  медленно  "}},
         500,
         true,
         R"({"comment":"  медленно  ","platform":"linux-x86_64","reason":null,"version":")" +
             built_version() + R"("})",
         "] [WARN] отзыв не отправлен: HTTP 500 Internal Server Error\n"},
        {{{"keys", json::array()}, {"comment", "   "}}, 200, false, "", ""},
    };
    for (const auto& c : cases) {
        // A run deletes the launcher folder and writes the log, so each row needs a fresh tree and
        // a server with no earlier requests.
        Tree t;
        LoopbackServer server;
        server.server().Post("/api/v1/launcher/uninstall-feedback",
                             [&](const httplib::Request&, httplib::Response& r) { r.status = c.status; });
        server.start();
        auto env = t.home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = server.url();
        {
            ShellProcess shell(env, t.args());
            std::vector<json> logs;
            run(shell, c.options, &logs);
            if (c.status == 200 && c.sent) {
                const std::string thanks = "отзыв отправлен команде Corvesta — спасибо";
                // The thanks may come before or after the done event.
                bool thanked = has_msg(logs, "ok", thanks);
                // If the line was not among the drained ones, one more log event is awaited, and
                // it has to be the thanks.
                if (!thanked) {
                    auto more = shell.wait_event("uninstaller://log");
                    thanked = more && (*more)["payload"]["msg"] == thanks;
                }
                EXPECT_TRUE(thanked);
            }
            if (!c.warn.empty()) {
                EXPECT_TRUE(log_gets(t.log_file, c.warn));
            }
            shell.finish();
        }
        // The server records a request only after its answer has gone out.
        auto seen = server.requests();
        // Up to 100 looks 20 ms apart, about two seconds, and just for the rows that expect a
        // request.
        for (int i = 0; i < 100 && c.sent && seen.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = server.requests();
        }
        // Exactly one, also after the 500: a failed feedback is logged and not sent again.
        ASSERT_EQ(seen.size(), c.sent ? 1u : 0u) << c.options.dump();
        if (!c.sent) continue;
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    }
}

TEST(Uninstall, ProgressWhileDeletingManyFiles) {
    Tree t;
    for (int i = 0; i < 1000; ++i)
        write_text(t.home.data_dir() / "instances" / "beta" / std::to_string(i), "");
    ShellProcess shell(t.home.env(), t.args());
    run(shell, {{"keys", {"instances"}}});
    std::vector<json> progress;
    // A wait of zero is enough, since run has already seen the done event and the progress sent
    // before it is in the queue.
    while (auto p = shell.wait_event("uninstaller://progress", std::chrono::milliseconds(0)))
        progress.push_back((*p)["payload"]);
    // One opening event, two closing ones and at least two for files, so that the slice below has
    // a first and a last to compare.
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(
        progress.front(),
        (json{{"percent", 1}, {"current", "останавливаем процессы"}, {"filesDone", 0}, {"filesTotal", 0}}));
    const uint64_t total = progress[1]["filesTotal"];
    EXPECT_EQ(total, 1000u + 5u + 2u);  // the builds, the stray file and the launcher's two files
    EXPECT_EQ(progress[1]["filesDone"], 1);
    // Leaves out the opening event and the two closing steps, which are not about single files.
    std::vector<json> files(progress.begin() + 1, progress.end() - 2);
    EXPECT_LT(files.size(), total);  // one event per 120 ms, not one per file
    for (size_t i = 1; i < files.size(); ++i)
        EXPECT_GT(files[i]["filesDone"].get<uint64_t>(), files[i - 1]["filesDone"].get<uint64_t>());
    // The last file is reported even if it falls inside the 120 ms pause, so the count ends at
    // 1007 of 1007. File deletion fills the scale up to 90 and leaves the rest to the closing
    // steps.
    EXPECT_EQ(files.back()["filesDone"], total);
    EXPECT_EQ(files.back()["percent"], 90);
    EXPECT_EQ(files.back()["current"], "файлы лаунчера");
    EXPECT_EQ(progress[progress.size() - 2]["percent"], 92);
    EXPECT_EQ(progress[progress.size() - 2]["current"], "чистим следы установки");
    EXPECT_EQ(progress.back()["percent"], 100);
    EXPECT_EQ(progress.back()["current"], "готово");
    EXPECT_EQ(progress.back()["filesDone"], total);
}

TEST(Uninstall, OverrideAndNoInstallRoot) {
    Tree t;
    const fs::path games = t.home.root() / "games";
    // The line end is not part of the path: the scan must show the cache under the folder's plain
    // name.
    write_text(t.app_data / "data_dir_override.txt", games.string() + "\n");
    write_text(games / "cache" / "blob", std::string(700, 'g'));
    fs::create_directories(t.home.config_home() / "corvesta");  // an empty older config folder
    ShellProcess shell(t.home.env(), {"--uninstall"});
    auto scan = shell.call("uninstall_scan")["ok"];
    ASSERT_TRUE(scan.is_object()) << scan.dump();
    EXPECT_EQ(scan["installRoot"], nullptr);
    EXPECT_EQ(scan["installedAtMs"], nullptr);
    EXPECT_EQ(scan["items"][0],
              (json{{"key", "launcher"}, {"sizeBytes", 0}, {"paths", json::array()}, {"exists", false}}));
    // The default data directory's own folders belong to no group while the override is in use.
    EXPECT_EQ(scan["items"][1]["paths"], json::array({(games / "cache").string()}));
    EXPECT_EQ(scan["items"][1]["sizeBytes"], 700);
    EXPECT_EQ(scan["items"][2]["exists"], false);
    EXPECT_EQ(scan["buildsCount"], 0);
    // Unlike the cache and the builds, the account files keep their default place while the
    // override is in use.
    EXPECT_EQ(scan["items"][3]["paths"],
              json::array({(t.app_config / "client_token").string(),
                           (t.home.data_dir() / "config" / "session.bin").string(), t.app_data.string()}));
    EXPECT_EQ(scan["items"][5]["paths"], json::array({(t.app_data / "logs").string()}));

    // Nothing chosen and no install root: only the traces and the empty folders go.
    auto done = run(shell, {{"keys", json::array()}});
    EXPECT_EQ(done["ok"], true);
    // The traces are removed but not counted, as the override file held a path and so was not
    // empty.
    EXPECT_EQ(done["freedBytes"], 0);
    EXPECT_FALSE(fs::exists(t.app_data / "data_dir_override.txt"));
    EXPECT_FALSE(fs::exists(t.home.root() / "corvesta-install.log"));
    EXPECT_FALSE(fs::exists(t.home.config_home() / "corvesta"));
    EXPECT_TRUE(fs::exists(games / "cache" / "blob"));
    EXPECT_TRUE(fs::exists(t.home.data_dir() / "instances" / "alpha" / "options.txt"));
    // The launcher folder is there, but the shell was started without its path and so must not
    // touch it.
    EXPECT_TRUE(fs::exists(t.root));

    // A second run in the same process reports on its own.
    auto again = run(shell, {{"keys", {"logs"}}});
    EXPECT_EQ(again["ok"], true);
    EXPECT_FALSE(fs::exists(t.app_data / "logs"));
    EXPECT_TRUE(fs::exists(t.home.data_dir() / "cache" / "blobs" / "ab"));
}
