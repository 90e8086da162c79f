// A move of the data folder and a launch against each other, in both orders, through
// command-shell against the demo network with the test game on a real JVM.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "support/demo_network.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// A folder on another file system than the temporary homes, so a move copies through its staging
// folders instead of renaming at once.
struct OtherFileSystemDir {
    fs::path path;
    OtherFileSystemDir() {
        std::string tmpl = "/dev/shm/cv-move-XXXXXX";
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~OtherFileSystemDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

int send(ShellProcess& sh, const std::string& cmd, const json& args) {
    int id = sh.next_id();
    sh.send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return id;
}

// Installs and starts the game once, then stops it: the game folder and its applied record exist.
void install_once(ShellProcess& sh, const json& session) {
    json r = sh.call("launch_v2", demo_launch_args(session), 300s);
    ASSERT_TRUE(r.contains("ok")) << r << sh.stderr_text();
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], r["ok"]["pid"]);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
}

fs::path applied_record(const fs::path& data_dir) {
    return data_dir / "instances/alpha/.corvesta-applied.json";
}

}  // namespace

// The launch holds the busy lock first: the move is refused at once and touches nothing.
TEST(DataMove, AMoveDuringALaunchIsRefusedAndNothingMoves) {
    DemoNetwork net;
    ShellProcess sh = net.shell("hang");
    json session = demo_sign_in(sh);
    OtherFileSystemDir target;
    int launch = send(sh, "launch_v2", demo_launch_args(session));
    // The first progress event goes out once the launch holds the busy lock.
    ASSERT_TRUE(sh.wait_event("launcher://progress", 60s));
    json moved = sh.call("set_data_dir_override", {{"path", target.path.string()}});
    EXPECT_EQ(moved, json({{"id", moved["id"]},
                           {"err",
                            "Сначала дождитесь окончания установки или запуска — пока они идут, файлы "
                            "переносить нельзя"}}));
    json launched = sh.wait_answer(launch, 300s);
    ASSERT_TRUE(launched.contains("ok")) << launched << sh.stderr_text();
    EXPECT_EQ(launched["ok"]["instance_root"], (net.home.data_dir() / "instances/alpha/.minecraft").string());
    EXPECT_TRUE(json::accept(file_text(applied_record(net.home.data_dir()))));
    EXPECT_TRUE(fs::is_empty(target.path));
    EXPECT_FALSE(fs::exists(net.home.data_home() / "net.corvesta.launcher/data_dir_override.txt"));
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], launched["ok"]["pid"]);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
}

// The move holds the busy lock first: a launch started while it copies waits for it, then
// installs into the moved folder; the game folder and its record arrive whole, nothing stays
// behind, and a deletion of the game folder meanwhile is refused.
TEST(DataMove, ALaunchDuringAMoveWaitsAndFindsTheFolderMoved) {
    DemoNetwork net;
    ShellProcess sh = net.shell("hang");
    json session = demo_sign_in(sh);
    install_once(sh, session);
    const fs::path old_dir = net.home.data_dir();
    const std::string record = file_text(applied_record(old_dir));
    ASSERT_TRUE(json::accept(record)) << record;
    // Enough bytes that the copy across file systems lasts while the test acts.
    constexpr uintmax_t kPadding = 768ull << 20;
    write_text(old_dir / "cache/padding.bin", "");
    fs::resize_file(old_dir / "cache/padding.bin", kPadding);

    OtherFileSystemDir target;
    struct stat here {
    }, there{};
    ASSERT_EQ(::stat(old_dir.c_str(), &here), 0);
    ASSERT_EQ(::stat(target.path.c_str(), &there), 0);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary homes";
    int move = send(sh, "set_data_dir_override", {{"path", target.path.string()}});
    bool copying = false;
    for (int i = 0; i < 15000 && !copying && !sh.answered(move); ++i) {
        copying = fs::exists(target.path / "cache.migrating");
        if (!copying) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(copying) << "the move ended before the test saw it copy";
    int launch = send(sh, "launch_v2", demo_launch_args(session));
    json deleted = sh.call("delete_instance", {{"slug", "alpha"}});
    EXPECT_EQ(deleted["err"], "Сейчас идёт установка или запуск сборки — дождитесь окончания") << deleted;

    EXPECT_EQ(sh.wait_answer(move, 300s)["ok"], target.path.string());
    json launched = sh.wait_answer(launch, 300s);
    ASSERT_TRUE(launched.contains("ok")) << launched << sh.stderr_text();
    EXPECT_EQ(launched["ok"]["instance_root"], (target.path / "instances/alpha/.minecraft").string());
    EXPECT_EQ(file_text(applied_record(target.path)), record);
    EXPECT_EQ(fs::file_size(target.path / "cache/padding.bin"), kPadding);
    EXPECT_FALSE(fs::exists(old_dir / "instances"));
    EXPECT_FALSE(fs::exists(old_dir / "cache"));
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], launched["ok"]["pid"]);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
}
