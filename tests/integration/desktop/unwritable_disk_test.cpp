// A disk that refuses the launcher's files, through command-shell: a read-only mount, a full one
// and a folder path that runs through a file. Small tmpfs mounts make both refusals real for
// root as well, which ignores mode bits.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "core/app_config.hpp"
#include "support/loopback_server.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;

namespace {

enum class Disk { read_only, full, roomy };

// A 64 KiB tmpfs at `at`: read-only, filled to the last byte, or empty (to be filled later).
// Unmounted when dropped.
class SmallDisk {
  public:
    SmallDisk(fs::path at, Disk kind) : at_(std::move(at)) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") != 0) {
            error_ = std::strerror(errno);
            return;
        }
        mounted_ = true;
        if (kind == Disk::read_only) {
            if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                error_ = std::strerror(errno);
            return;
        }
        if (kind == Disk::full) fill();
    }
    // Takes every byte that is left.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && out.write(block.data(), block.size()); ++i) out.flush();
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // Why the disk could not be made, when it could not.
    const std::optional<std::string>& error() const { return error_; }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::optional<std::string> error_;
};

#define SKIP_WITHOUT(disk) \
    if ((disk).error())    \
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << *(disk).error() << "): the case is not run"

const std::string kReadOnly = "Read-only file system (os error 30)";
const std::string kFull = "No space left on device (os error 28)";

}  // namespace

// The first folder that cannot be written is named with the system's reason; the check itself
// leaves nothing behind, neither a file nor a folder.
TEST(UnwritableDisk, DataDirStatusNamesTheFolder) {
    struct Case {
        const char* what;
        std::optional<Disk> disk;
        bool data_home_under_a_file;
        std::string error;  // empty: writable
        std::string cause;  // what the interface's advice follows
    } cases[] = {
        {"a writable home", std::nullopt, false, "", ""},
        {"a read-only data home", Disk::read_only, false, kReadOnly, "readOnly"},
        {"a full data home", Disk::full, false, kFull, "noSpace"},
        {"a data home below a file", std::nullopt, true, "Not a directory (os error 20)", "other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        fs::path data_home = home.root() / "disk";
        std::optional<SmallDisk> disk;
        if (c.disk) {
            disk.emplace(data_home, *c.disk);
            SKIP_WITHOUT(*disk);
        }
        if (c.data_home_under_a_file) {
            write_text(home.root() / "plain", "a file");
            data_home = home.root() / "plain" / "share";
        }
        auto env = home.env();
        env["XDG_DATA_HOME"] = data_home.string();
        std::set<fs::path> before;
        if (fs::is_directory(data_home))
            for (const auto& e : fs::recursive_directory_iterator(data_home)) before.insert(e.path());
        ShellProcess shell(env);
        json a = shell.call("data_dir_status");
        if (c.error.empty())
            EXPECT_EQ(a["ok"], nullptr) << a.dump();
        else
            EXPECT_EQ(
                a["ok"],
                (json{{"folder", (data_home / "Corvesta").string()}, {"error", c.error}, {"cause", c.cause}}))
                << a.dump();
        EXPECT_EQ(shell.finish(), 0);
        std::set<fs::path> after;
        if (fs::is_directory(data_home))
            for (const auto& e : fs::recursive_directory_iterator(data_home)) after.insert(e.path());
        // The launcher's own start-up may make its logs folder; the check adds nothing to it.
        after.erase(data_home / "Corvesta" / "logs" / "launcher.log");
        after.erase(data_home / "Corvesta" / "logs");
        after.erase(data_home / "Corvesta");
        EXPECT_EQ(after, before);
    }
}

// A sign-in, either way, whose installation files cannot be made fails with the marked local
// text, before anything is sent: the interface then names the folder instead of the network.
TEST(UnwritableDisk, SignInOnAReadOnlyConfigFolderIsMarkedLocal) {
    TempHome home;
    fs::path config_home = home.root() / "config-disk";
    SmallDisk disk(config_home, Disk::read_only);
    SKIP_WITHOUT(disk);
    LoopbackServer backend;
    backend.server().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    backend.start();
    auto env = home.env();
    env["XDG_CONFIG_HOME"] = config_home.string();
    env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend.url();
    ShellProcess shell(env);
    const std::string want =
        "WRITE_FAILED: mkdir " + (config_home / std::string(kAppIdentifier)).string() + ": " + kReadOnly;
    EXPECT_EQ(
        shell.call(
            "auth_login",
            {{"login", "steve"}, {"password", "pw"}, {"totpCode", nullptr}, {"captchaToken", "c"}})["err"],
        want);
    EXPECT_EQ(shell.call("browser_login_start")["err"], want);
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_TRUE(backend.requests().empty());
}

// A session that cannot be kept on a full disk is refused with the file and the reason, and the
// session saved before stays the one that loads.
TEST(UnwritableDisk, SessionSaveOnAFullDiskSaysSo) {
    TempHome home;
    fs::path data_home = home.root() / "disk";
    SmallDisk disk(data_home, Disk::roomy);
    SKIP_WITHOUT(disk);
    auto env = home.env();
    env["XDG_DATA_HOME"] = data_home.string();
    ShellProcess shell(env);
    ASSERT_EQ(shell.call("session_save", {{"data", "kept"}})["ok"], nullptr);
    disk.fill();
    fs::path file = data_home / "Corvesta" / "config" / "session.bin";
    std::string err = shell.call("session_save", {{"data", std::string(8192, 'n')}})["err"];
    EXPECT_EQ(err, "write " + file.string() + ": " + kFull);
    EXPECT_EQ(shell.call("session_load")["ok"], "kept");
    EXPECT_EQ(shell.call("data_dir_status")["ok"],
              (json{{"folder", (data_home / "Corvesta").string()}, {"error", kFull}, {"cause", "noSpace"}}));
    EXPECT_EQ(shell.finish(), 0);
}
