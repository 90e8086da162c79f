// The player's own links for the data folder's parts, through command-shell against the demo fake
// network with the test game on a real JVM: sign-in, favourites, the session, install, launch and
// the log all go where the links lead, and the links stay. Another user's link is refused with
// one log line, and nothing behind it changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/demo_network.hpp"

namespace own_links {

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

const std::string kRefusal = "не идём по ней";

bool non_empty_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec) && !fs::is_empty(p, ec);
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
        json r = sh.call("launch_v2", demo_launch_args(session), 300s);
        ASSERT_TRUE(r.contains("ok")) << r << sh.stderr_text();
        EXPECT_EQ(r["ok"]["instance_root"], (data / "instances/alpha/.minecraft").string());
        auto started = sh.wait_payload("launcher://done", 60s);
        ASSERT_TRUE(started);
        EXPECT_EQ((*started)["ok"], true) << *started;
        auto line = sh.wait_payload("launcher://mc-stdout", 60s);
        ASSERT_TRUE(line);
        EXPECT_EQ((*line)["line"], "loaded");
        EXPECT_EQ(sh.call("kill_minecraft")["ok"], r["ok"]["pid"]);
        ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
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
         [](const fs::path& link) { ASSERT_EQ(::chmod(link.parent_path().c_str(), 0775), 0); },
         "лежит в папке, куда могут писать другие (права 0775)"},
    };
    if (::geteuid() == 0)
        planters.push_back({"another user's link",
                            [](const fs::path& link) { ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0); },
                            "принадлежит другому пользователю (uid 65534)"});
    struct Case {
        std::string link;
        std::string command;  // the call refused
        json args;
    };
    std::vector<Case> cases = {
        {"config", "session_load", json::object()},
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
            fs::create_directories(data);
            ASSERT_EQ(::symlink(disk.c_str(), (data / c.link).c_str()), 0);
            planter.apply(data / c.link);
            ShellProcess sh = net.shell("hang");
            json r = sh.call(c.command, c.args);
            EXPECT_NE(err_of(r).find("символическая ссылка " + planter.why + " — не идём по ней"),
                      std::string::npos)
                << r;
            EXPECT_EQ(sh.finish(), 0);
            std::string log = file_text(data / "logs/launcher.log");
            EXPECT_NE(log.find("[log] storage: " + (data / c.link).string() + ": символическая ссылка " +
                               planter.why),
                      std::string::npos)
                << log;
            EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(disk), fs::directory_iterator()),
                      std::vector<fs::path>{disk / "session.bin"});
            EXPECT_EQ(file_text(disk / "session.bin"), "someone else's");
        }
}
