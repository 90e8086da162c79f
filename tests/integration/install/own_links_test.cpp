// The player's own links for the data folder's parts, through command-shell against the demo fake
// network with the test game on a real JVM: sign-in, favourites, the session, install, launch and
// the log all go where the links lead, and the links stay. Another user's link is refused with
// one log line, and nothing behind it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/demo_network.hpp"
#include "support/local_accounts.hpp"

namespace own_links {

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

const std::string kRefusal = "не идём по ней";

bool non_empty_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !fs::is_empty(p, ec);
}

// Launches the demo build with a game that prints "loaded" and hangs, sees it start and print,
// and kills it; answers the game folder the launch named ("" when it did not start).
std::string launch_and_kill(ShellProcess& sh, const json& session) {
    json r = sh.call("launch_v2", demo_launch_args(session), 300s);
    EXPECT_TRUE(r.contains("ok")) << r << sh.stderr_text();
    if (!r.contains("ok")) return "";
    auto started = sh.wait_payload("launcher://done", 60s);
    EXPECT_TRUE(started && (*started)["ok"] == true) << (started ? started->dump() : "no start");
    auto line = sh.wait_payload("launcher://mc-stdout", 60s);
    EXPECT_TRUE(line && (*line)["line"] == "loaded") << (line ? line->dump() : "no line");
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], r["ok"]["pid"]);
    EXPECT_TRUE(sh.wait_payload("launcher://done", 60s));
    return r["ok"]["instance_root"];
}

}  // namespace own_links

using namespace own_links;

TEST(OwnLinks, ThePlayersLinksWorkForInstallLaunchAndLog) {
    struct Case {
        std::string link;                // below the data folder
        std::vector<std::string> found;  // below the link's target afterwards
    };
    std::vector<Case> cases = {
        {"instances", {"alpha/.minecraft"}},
        {"cache", {"blobs", "jre"}},
        {"logs", {"launcher.log"}},
        {"config", {"session.bin", "favorites.json", "corvesta_device_key.pem"}},
        {"instances/alpha", {".minecraft"}},
        {"instances/alpha/.minecraft", {"."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        DemoNetwork net;
        const fs::path data = net.home.data_dir();
        const fs::path disk = net.home.root() / "disk2" / "place";
        fs::create_directories(disk);
        fs::create_directories((data / c.link).parent_path());
        ASSERT_EQ(::symlink(disk.c_str(), (data / c.link).c_str()), 0);

        ShellProcess sh = net.shell("print:loaded|hang");
        json session = demo_sign_in(sh);
        EXPECT_EQ(sh.call("favorites_save", {{"slugs", {"alpha"}}})["ok"], nullptr);
        EXPECT_EQ(sh.call("favorites_load")["ok"], json({"alpha"}));
        EXPECT_EQ(sh.call("session_save", {{"data", session.dump()}})["ok"], nullptr);
        EXPECT_EQ(sh.call("session_load")["ok"], session.dump());
        EXPECT_EQ(launch_and_kill(sh, session), (data / "instances/alpha/.minecraft").string());
        EXPECT_EQ(sh.finish(), 0);

        // The device proof went out with the sign-in.
        auto signs = net.api.requests_to("/api/v1/yggdrasil/authserver/authenticate");
        ASSERT_EQ(signs.size(), 1u);
        EXPECT_TRUE(json::parse(signs[0].body)["launcher"]["devicePublicKey"].is_string());
        EXPECT_TRUE(fs::is_symlink(data / c.link));
        for (const auto& f : c.found) {
            const fs::path p = disk / f;
            EXPECT_TRUE(fs::is_regular_file(p) ? fs::file_size(p) > 0 : non_empty_dir(p)) << p;
        }
        std::string log = file_text(data / "logs/launcher.log");
        EXPECT_NE(log.find("=== лаунчер запущен"), std::string::npos) << log;
        EXPECT_EQ(sh.stderr_text().find(kRefusal), std::string::npos) << sh.stderr_text();
    }
}

// The same links, given away to another user or lying in a folder others may write: each use is
// refused with the rule's reason in the log, and nothing behind the link changes.
TEST(OwnLinks, LinksTheRuleRefusesAreSaidAndLeaveTheirTargetAlone) {
    struct Planter {
        std::string name;
        std::function<void(const fs::path&)> apply;
        std::string why;
    };
    std::vector<Planter> planters = {
        {"a folder others may write",
         [](const fs::path& link) { ASSERT_TRUE(open_to_others(link.parent_path())); },
         "лежит в папке, куда могут писать другие (права " + others_mode_text() + ")"},
    };
    if (::geteuid() == 0)
        planters.push_back({"another user's link",
                            [](const fs::path& link) { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0); },
                            "принадлежит другому пользователю (uid 65534)"});
    struct Case {
        std::string link;
        std::string command;  // the call refused
        json args;            // null: the launch's, after a sign-in
    };
    // Every file the launcher keeps in the config folder is refused alike: the session, the
    // favourites both ways, and the launch's argument file with the game's token.
    std::vector<Case> cases = {
        {"config", "session_load", json::object()},
        {"config", "favorites_save", {{"slugs", {"alpha"}}}},
        {"config", "favorites_load", json::object()},
        {"config", "launch_v2", nullptr},
        {"instances", "instance_info", {{"slug", "alpha"}}},
    };
    for (const auto& planter : planters)
        for (const auto& c : cases) {
            SCOPED_TRACE(planter.name + ": " + c.link);
            DemoNetwork net;
            const fs::path data = net.home.data_dir();
            const fs::path disk = net.home.root() / "disk2" / "place";
            fs::create_directories(disk);
            write_text(disk / "session.bin", "someone else's");
            write_text(disk / "favorites.json", R"(["planted"])");
            fs::create_directories(data);
            ASSERT_EQ(::symlink(disk.c_str(), (data / c.link).c_str()), 0);
            planter.apply(data / c.link);
            ShellProcess sh = net.shell("hang");
            // The check of the folders the launcher writes names the refused config folder, and
            // puts no probe behind it.
            if (c.link == "config") {
                json status = sh.call("data_dir_status");
                ASSERT_TRUE(status.contains("ok") && status["ok"].is_object()) << status;
                EXPECT_EQ(status["ok"]["folder"], (data / "config").string()) << status;
                EXPECT_NE(status["ok"].value("error", "").find("символическая ссылка " + planter.why),
                          std::string::npos)
                    << status;
            }
            json r = c.args.is_null() ? sh.call(c.command, demo_launch_args(demo_sign_in(sh)), 300s)
                                      : sh.call(c.command, c.args);
            EXPECT_NE(err_of(r).find("символическая ссылка " + planter.why + " — не идём по ней"),
                      std::string::npos)
                << r;
            EXPECT_EQ(sh.finish(), 0);
            std::string log = file_text(data / "logs/launcher.log");
            EXPECT_NE(log.find("[log] storage: " + (data / c.link).string() + ": символическая ссылка " +
                               planter.why),
                      std::string::npos)
                << log;
            std::vector<fs::path> left(fs::directory_iterator(disk), fs::directory_iterator{});
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<fs::path>{disk / "favorites.json", disk / "session.bin"}));
            EXPECT_EQ(file_text(disk / "session.bin"), "someone else's");
            EXPECT_EQ(file_text(disk / "favorites.json"), R"(["planted"])");
        }
}

// Where every user has a private group and umask 002 (several desktop distributions), the folders
// the player makes are 0775. The player's link in one is followed, a launch through it included,
// while the group is the player's alone; a second user in the group (listed in it, or having it as
// primary group) makes it a folder others may write, like one everyone may write without the
// sticky bit. Real users and groups, and the launcher run as the player.
TEST(OwnLinks, AFolderOnlyThePlayersPrivateGroupMayWriteIsThePlayers) {
    if (::geteuid() != 0) GTEST_SKIP() << "makes real users and groups and runs as one: needs root";
    struct Case {
        std::string name;
        std::string other;  // "member": listed in the player's group; "primary": has it as primary group
        unsigned mode;      // of the data folder holding the link
        std::string why;    // empty: followed
        bool launch = false;
    };
    const std::string shared = "лежит в папке, куда могут писать другие (права 0775)";
    std::vector<Case> cases = {
        {"the player's private group", "", 0775, "", true},
        {"a sticky folder everyone may write", "", 01777, ""},
        {"a second user listed in the group", "member", 0775, shared},
        {"a second user with the group as primary group", "primary", 0775, shared},
        {"everyone may write, no sticky bit", "", 0777,
         "лежит в папке, куда могут писать другие (права 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalAccounts accounts("cvlk");
        const gid_t group = accounts.add_group("g");
        ASSERT_NE(group, gid_t(-1));
        const uid_t player = accounts.add_user("p", "g");
        ASSERT_NE(player, uid_t(-1));
        if (c.other == "member") {
            ASSERT_NE(accounts.add_group("m"), gid_t(-1));
            ASSERT_NE(accounts.add_user("m", "m", "g"), uid_t(-1));
        } else if (c.other == "primary") {
            ASSERT_NE(accounts.add_user("q", "g"), uid_t(-1));
        }

        DemoNetwork net;
        const fs::path data = net.home.data_dir();
        const fs::path disk = net.home.root() / "disk2" / "place";
        fs::create_directories(disk);
        fs::create_directories(data);
        ASSERT_EQ(::symlink(disk.c_str(), (data / "instances").c_str()), 0);
        give_tree(net.home.root(), player, group);
        ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);

        auto env = net.home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = net.api.origin();
        env["TESTGAME_SCRIPT"] = "print:loaded|hang";
        ShellProcess sh = shell_as(player, group, env, 002);
        json info = sh.call("instance_info", {{"slug", "alpha"}});
        if (!c.why.empty()) {
            EXPECT_NE(err_of(info).find("символическая ссылка " + c.why + " — не идём по ней"),
                      std::string::npos)
                << info << sh.stderr_text();
            EXPECT_EQ(sh.finish(), 0);
            EXPECT_TRUE(fs::is_empty(disk));
            continue;
        }
        ASSERT_TRUE(info.contains("ok")) << info << sh.stderr_text();
        EXPECT_EQ(info["ok"]["path"], (data / "instances/alpha").string());
        if (c.launch) {
            EXPECT_EQ(launch_and_kill(sh, demo_sign_in(sh)), (data / "instances/alpha/.minecraft").string());
            EXPECT_TRUE(non_empty_dir(disk / "alpha/.minecraft"));
            struct stat st {};
            ASSERT_EQ(::stat((disk / "alpha").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, player);
        }
        EXPECT_EQ(sh.finish(), 0);
        EXPECT_EQ(sh.stderr_text().find(kRefusal), std::string::npos) << sh.stderr_text();
    }
}
