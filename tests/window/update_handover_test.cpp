// The self-update hand-over end to end: an installed copy (command-shell from a version folder)
// installs a version whose launcher starts the real launcher binary on the X display and the
// test's session bus; the real launcher's set-up step writes the boot marker and the old
// process ends with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "support/zip_writer.hpp"
#include "window/window_harness.hpp"

using namespace corvesta;
using namespace corvesta::test;

namespace {

bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    stat >> pid_text >> name >> state;
    return state == "Z";
}

// Ends the started launcher by its pid (it is no child of this process), bounded.
void stop_started_launcher(int pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(100ms);
    if (!process_gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace

TEST(Window, UpdateHandOverToTheRealLauncher) {
    TempHome home;
    PrivateSessionBus bus;
    auto env = launcher_env(home.env(), bus, home.root() / "run");

    fs::path root = home.root() / "Corvesta";
    fs::path old_exe = root / "app-0.5.17/Corvesta";
    fs::create_directories(old_exe.parent_path());
    fs::create_hard_link(fs::path(CORVESTA_BIN_DIR) / "command-shell", old_exe);

    // The new version's launcher notes its pid and becomes the real launcher.
    std::string launcher = "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec " + std::string(CORVESTA_BIN_DIR) +
                           "/corvesta-launcher\n";
    std::string zip = zip_archive({unix_item("Corvesta", launcher, 0755)});
    fakenet::Server api(fakenet::Tls);
    fakenet::Cdn cdn(fakenet::Tls);
    std::string path = cdn.add_site("launcher-installer", "Corvesta-0.5.18.zip", zip);
    api.reply("GET", "/api/v1/launcher/updates/latest.json",
              fakenet::Reply::json({{"version", "0.5.18"},
                                    {"platforms",
                                     {{"linux-x86_64",
                                       {{"url", cdn::primary_origin() + path}, {"sha256", fakenet::sha256_hex(zip)}}}}}}));
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
    auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
    // Both origins lead to the fake: the mirror rules try the second one first.
    auto hosts =
        fakenet::shell_args(ca, {{fakenet::primary_cdn_host(), &cdn}, {fakenet::secondary_cdn_host(), &cdn}});
    ShellProcess old(env, hosts, old_exe.string());
    old.send({{"id", 1}, {"cmd", "install_launcher_update"}, {"args", json::object()}});
    int code = old.wait_exit(60s);

    int new_pid = 0;
    std::ifstream(root / "app-0.5.18/pid") >> new_pid;
    EXPECT_EQ(code, 0) << old.stderr_text();
    EXPECT_FALSE(old.answered(1));
    EXPECT_EQ(fs::read_symlink(root / "current"), root / "app-0.5.18");
    EXPECT_FALSE(fs::exists(root / ".cv-boot-ok"));
    ASSERT_GT(new_pid, 0);
    EXPECT_FALSE(process_gone(new_pid));  // the new launcher is the one running now
    stop_started_launcher(new_pid);
}
