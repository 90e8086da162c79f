// A move of the data folder and a launch against each other, in both orders, through
// command-shell against the demo network with the test game on a real JVM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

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

// A write lease on a file: another process that opens it waits until the lease is let go, and
// this thread is told the moment that happens (a real-time signal, blocked and waited for).
class HeldOpen {
  public:
    explicit HeldOpen(const fs::path& p) {
        sigemptyset(&signals_);
        sigaddset(&signals_, kSignal);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        fd_ = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
        f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::gettid())};
        holding_ = fd_ >= 0 && ::fcntl(fd_, F_SETOWN_EX, &owner) == 0 &&
                   ::fcntl(fd_, F_SETSIG, kSignal) == 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~HeldOpen() {
        release();
        if (fd_ >= 0) ::close(fd_);
        timespec none{0, 0};
        siginfo_t info{};
        while (sigtimedwait(&signals_, &info, &none) == kSignal) {
        }
        pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    }
    bool holding() const { return holding_; }
    // Waits, at most `limit`, for another process to open the file.
    bool wait_opened(std::chrono::seconds limit) {
        timespec ts{static_cast<time_t>(limit.count()), 0};
        siginfo_t info{};
        return sigtimedwait(&signals_, &info, &ts) == kSignal;
    }
    void release() {
        if (holding_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        holding_ = false;
    }

  private:
    static inline const int kSignal = SIGRTMIN + 1;
    sigset_t signals_{};
    int fd_ = -1;
    bool holding_ = false;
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

// The move holds the busy lock first and may copy for minutes: a launch, a preparation and a
// deletion asked for while it copies are refused at once with the move's own text, and touch
// nothing; once it is over, a launch installs into the moved folder, which holds the game folder
// and its record whole, with nothing left behind.
TEST(DataMove, ALaunchDuringAMoveIsRefusedWithTheMoveTextThenFindsTheFolderMoved) {
    DemoNetwork net;
    ShellProcess sh = net.shell("hang");
    json session = demo_sign_in(sh);
    install_once(sh, session);
    const fs::path old_dir = net.home.data_dir();
    const std::string record = file_text(applied_record(old_dir));
    ASSERT_TRUE(json::accept(record)) << record;
    write_text(old_dir / "cache/held.bin", "held until the test lets go");

    OtherFileSystemDir target;
    struct stat here {
    }, there{};
    ASSERT_EQ(::stat(old_dir.c_str(), &here), 0);
    ASSERT_EQ(::stat(target.path.c_str(), &there), 0);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system as the temporary homes";
    // The move's copy stops at the held file for as long as the test holds it.
    HeldOpen held(old_dir / "cache/held.bin");
    ASSERT_TRUE(held.holding()) << "no lease on " << (old_dir / "cache/held.bin");
    int move = send(sh, "set_data_dir_override", {{"path", target.path.string()}});
    ASSERT_TRUE(held.wait_opened(60s)) << "the move never reached the held file" << sh.stderr_text();

    const std::string moving = "Идёт перенос папки данных — дождитесь его окончания";
    EXPECT_EQ(err_of(sh.call("launch_v2", demo_launch_args(session))), moving);
    EXPECT_EQ(
        err_of(sh.call("prepare_launch_v2",
                       {{"slug", "alpha"}, {"versionLabel", "demo-1"}, {"bearer", session["accessToken"]}})),
        moving);
    EXPECT_EQ(err_of(sh.call("delete_instance", {{"slug", "alpha"}})), moving);
    // Refused while the move is still held at the file, not after it.
    EXPECT_FALSE(sh.answered(move));
    EXPECT_TRUE(fs::exists(old_dir / "instances/alpha"));
    held.release();

    EXPECT_EQ(sh.wait_answer(move, 300s)["ok"], target.path.string());
    json launched = sh.call("launch_v2", demo_launch_args(session), 300s);
    ASSERT_TRUE(launched.contains("ok")) << launched << sh.stderr_text();
    EXPECT_EQ(launched["ok"]["instance_root"], (target.path / "instances/alpha/.minecraft").string());
    EXPECT_EQ(file_text(applied_record(target.path)), record);
    EXPECT_EQ(file_text(target.path / "cache/held.bin"), "held until the test lets go");
    EXPECT_FALSE(fs::exists(old_dir / "instances"));
    EXPECT_FALSE(fs::exists(old_dir / "cache"));
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.call("kill_minecraft")["ok"], launched["ok"]["pid"]);
    ASSERT_TRUE(sh.wait_payload("launcher://done", 60s));
    EXPECT_EQ(sh.finish(), 0);
}
