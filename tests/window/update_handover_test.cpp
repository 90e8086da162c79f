// The self-update hand-over end to end: an installed copy (command-shell from a version folder)
// installs a version whose launcher starts the real launcher binary on the X display and the
// test's session bus; the real launcher's set-up step writes the boot marker and the old
// process ends with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"
#include "support/zip_writer.hpp"
#include "window/window_harness.hpp"

using namespace corvesta;
using namespace corvesta::test;

// The running build's version and the newer one the fakes publish.
const std::string kBuilt = built_version(), kNewer = newer_version();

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
    fs::path old_exe = root / ("app-" + kBuilt + "/Corvesta");
    fs::create_directories(old_exe.parent_path());
    fs::create_hard_link(fs::path(CORVESTA_BIN_DIR) / "command-shell", old_exe);

    // The new version's launcher notes its pid and becomes the real launcher.
    std::string launcher = "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec " +
                           std::string(CORVESTA_BIN_DIR) + "/corvesta-launcher\n";
    std::string zip = zip_archive({unix_item("Corvesta", launcher, 0755)});
    fakenet::Server api(fakenet::Tls);
    fakenet::Cdn cdn(fakenet::Tls);
    std::string path = cdn.add_site("launcher-installer", ("Corvesta-" + kNewer + ".zip"), zip);
    api.reply("GET", "/api/v1/launcher/updates/latest.json",
              fakenet::Reply::json(
                  {{"version", kNewer},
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
    std::ifstream(root / ("app-" + kNewer + "/pid")) >> new_pid;
    EXPECT_EQ(code, 0) << old.stderr_text();
    EXPECT_FALSE(old.answered(1));
    EXPECT_EQ(fs::read_symlink(root / "current"), root / ("app-" + kNewer));
    EXPECT_FALSE(fs::exists(root / ".cv-boot-ok"));
    ASSERT_GT(new_pid, 0);
    EXPECT_FALSE(process_gone(new_pid));  // the new launcher is the one running now
    stop_started_launcher(new_pid);
}

namespace {

constexpr const char* kBusName = "net.corvesta.launcher.SingleInstance";

// A folder install (version folders and `current`) or an application image.
enum class Install { Folder, Image };

// What an image's runtime does, short of mounting: $APPIMAGE names the file that was started, and
// the launcher inside runs.
std::string image_runtime() {
    return "export APPIMAGE=\"$0\"\nexec '" + std::string(CORVESTA_BIN_DIR) + "/corvesta-launcher' \"$@\"\n";
}

// An installed launcher in the real window, started from its version folder or as its image, and
// a newer version on a loopback TLS fake. The new version's launcher notes its pid, waits for the
// test's go (so the old window can be looked at while it has handed over) and then does `then`.
struct WindowUpdate {
    TempHome home;
    PrivateSessionBus bus;
    std::map<std::string, std::string> env = launcher_env(home.env(), bus, home.root() / "run");
    fs::path root = home.root() / "Corvesta";
    fs::path old_exe = root / ("app-" + kBuilt + "/Corvesta");
    fs::path image = home.root() / "apps/Corvesta.AppImage";
    fs::path staged_image = home.root() / "apps/Corvesta.AppImage.cv-new-99.0.0";
    fs::path go = home.root() / "go";
    Install install;
    fakenet::Server api{fakenet::Tls};
    std::string file;  // what the update record offers: the version folder's archive, or the image

    // Holds the update file's download until opened.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool reached = false, opened = false;
        void pass() {
            std::unique_lock lock(m);
            reached = true;
            cv.notify_all();
            cv.wait_for(lock, 180s, [&] { return opened; });
        }
        bool wait_reached(std::chrono::milliseconds limit) {
            std::unique_lock lock(m);
            return cv.wait_for(lock, limit, [&] { return reached; });
        }
        void open() {
            std::lock_guard lock(m);
            opened = true;
            cv.notify_all();
        }
    };
    std::shared_ptr<Gate> download = std::make_shared<Gate>();

    explicit WindowUpdate(const std::string& then, bool hold_download = false, Install kind = Install::Folder)
        : install(kind) {
        std::string launcher = "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\ni=0\nwhile [ ! -e '" +
                               go.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
                               then + "\n";
        if (install == Install::Image) {
            write_text(image, old_image());
            fs::permissions(image, fs::perms::owner_all);
            file = launcher;
        } else {
            fs::create_directories(old_exe.parent_path());
            fs::create_hard_link(fs::path(CORVESTA_BIN_DIR) / "corvesta-launcher", old_exe);
            fs::create_directory_symlink(old_exe.parent_path(), current());
            file = zip_archive({unix_item("Corvesta", launcher, 0755)});
        }
        if (hold_download)
            api.on_prefix("GET", "/files/", [gate = download, file = file](const fakenet::Seen&) {
                gate->pass();
                return fakenet::Reply::bytes(file);
            });
        else
            api.reply("GET", "/files/Corvesta-99.0.0", fakenet::Reply::bytes(file));
        publish("99.0.0", "/files/Corvesta-99.0.0", file);
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = api.origin();
        env["CV_TEST_TRUST_ANCHORS"] = fakenet::pki().write_ca(home.root() / "ca.pem").string();
    }

    void publish(const std::string& version, const std::string& path, const std::string& bytes) {
        api.reply("GET", "/api/v1/launcher/updates/latest.json",
                  fakenet::Reply::json(
                      {{"version", version},
                       {"platforms",
                        {{"linux-x86_64",
                          {{"url", api.origin() + path}, {"sha256", fakenet::sha256_hex(bytes)}}}}}}));
    }

    static std::string old_image() { return "#!/bin/sh\n" + image_runtime(); }
    // The player's way in to a folder install: the launcher through `current`.
    fs::path current() const { return root / "current"; }
    fs::path current_exe() const { return current() / "Corvesta"; }
    // Whether the image is still the old launcher.
    bool image_is_old() const { return read_text(image) == old_image(); }

    int new_pid() const {
        int pid = 0;
        std::ifstream((install == Install::Image ? image.parent_path() : root / "app-99.0.0") / "pid") >> pid;
        return pid;
    }
    bool new_version_started() const { return new_pid() > 0; }
    void let_new_version_go() const { std::ofstream(go) << "go"; }
    // Lets the new version go; answers its window once `old` has ended with 0.
    std::unique_ptr<LauncherWindow> hand_over_from(LauncherWindow& old) const {
        let_new_version_go();
        auto next = old.accept_successor(new_pid());
        EXPECT_EQ(old.wait_exit(60s), 0) << old.stderr_text();
        return next;
    }
};

// The new version comes up under the shim the old one dropped from its own environment, as the
// real launcher inside its own version folder.
std::string start_real_launcher() {
    return "export LD_PRELOAD='" + std::string(CORVESTA_HARNESS_SHIM) + "'\nln -f '" +
           std::string(CORVESTA_BIN_DIR) + "/corvesta-launcher' \"$(dirname \"$0\")/corvesta-launcher\"\n" +
           "exec \"$(dirname \"$0\")/corvesta-launcher\" \"$@\"";
}

// The same for an image.
std::string start_real_image() {
    return "export LD_PRELOAD='" + std::string(CORVESTA_HARNESS_SHIM) + "'\n" + image_runtime();
}

// A start of the launcher that finds a running one: it hands the start over and ends with 0, and
// `shown` gets the window up.
void start_reaches(LauncherWindow& shown, const std::map<std::string, std::string>& env, size_t nth) {
    std::string err;
    EXPECT_EQ(run_launcher(env, {}, 60s, &err), 0) << err;
    EXPECT_TRUE(shown.wait_event("launcher://window-shown", 20s, nth)) << shown.events();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

// The window installs the update at start (the setting is on by default): it shows the download
// on its splash, keeps its bus name while the new version starts, and ends once the new version
// has taken the name over and come up as the only launcher, which then answers a later start and
// is `current`.
TEST(Window, UpdateFromTheWindowHandsOverToTheNewVersion) {
    WindowUpdate u(start_real_launcher());
    LauncherWindow old(u.env, {}, u.old_exe);
    ASSERT_TRUE(old.connected()) << old.stderr_text();

    ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
    // Handed over: the old window still answers, shows the finished download, and keeps the name.
    EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
    EXPECT_TRUE(
        old.wait_true("document.querySelector('.splash-note')?.textContent.includes('99.0.0 · 100%')", 10s))
        << old.eval("return document.body.innerText;");
    EXPECT_EQ(old.call("current_os"), json({{"ok", "linux"}}));
    EXPECT_TRUE(old.snapshot(test_output_dir() / "update-handed-over.png"));

    auto next = u.hand_over_from(old);
    ASSERT_TRUE(next->connected()) << next->stderr_text();
    EXPECT_TRUE(next->wait_page_ready()) << next->stderr_text();
    EXPECT_EQ(next->window()["visible"], true);
    EXPECT_EQ(fs::read_symlink(u.current()), u.root / "app-99.0.0");
    EXPECT_FALSE(fs::exists(u.root / ".cv-boot-ok"));
    EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));

    next->record_events();
    start_reaches(*next, u.env, 1);  // a second start finds the new window
}

// A new version that ends at once, never signs its start, or comes up with its window (taking the
// name over) but never confirms: the old window kills it, keeps its version `current`, holds the
// name again, stays usable and shows why. Starts during the wait and after it end in one window.
TEST(Window, FailedUpdateRollsBackAndTheWindowStaysUsable) {
    struct Case {
        std::string name, then, error;
        bool comes_up = false;
    };
    const std::string silent = "Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию";
    for (const Case& c :
         {Case{"exit", "exit 3",
               "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию"},
          Case{"silent", "exec sleep 60", silent},
          Case{"unconfirmed", "export CORVESTA_BOOT_OK=/nonexistent/.cv-boot-ok\n" + start_real_launcher(),
               silent, true}}) {
        SCOPED_TRACE(c.name);
        WindowUpdate u(c.then);
        LauncherWindow old(u.env, {}, u.current_exe());
        ASSERT_TRUE(old.connected()) << old.stderr_text();
        ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
        EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / ("app-" + kBuilt));  // not before it confirms
        // The new version has started but not taken the name: a start finds this window. (Checked
        // where the old window's wait for the new one does not run out meanwhile.)
        old.record_events();
        size_t shown = 0;
        if (!c.comes_up) start_reaches(old, u.env, ++shown);
        u.let_new_version_go();
        std::unique_ptr<LauncherWindow> next;  // lives until the old window has ended it
        if (c.comes_up) {
            // The new window has the name now: a start shows it, the one the player sees last.
            next = old.accept_successor(u.new_pid());
            ASSERT_TRUE(next->connected()) << next->stderr_text();
            ASSERT_TRUE(next->wait_page_ready()) << next->stderr_text();
            next->record_events();
            start_reaches(*next, u.env, 1);
        } else if (c.name == "silent") {
            start_reaches(old, u.env, ++shown);  // while the old window waits
        }

        // The rollback ends the splash: the sign-in screen shows the error beside the update.
        EXPECT_TRUE(old.wait_true(
            "document.querySelector('.update-err')?.textContent === " + json(c.error).dump(), 90s))
            << old.eval("return document.body.innerText;") << old.stderr_text();
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / ("app-" + kBuilt));
        EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
        EXPECT_EQ(old.call("current_os"), json({{"ok", "linux"}}));
        EXPECT_EQ(old.eval("return !!document.querySelector('[data-update] button:not([disabled])');")["ok"],
                  true);
        // The reason is in the launcher log too.
        std::string log = read_text(u.home.data_dir() / "logs/launcher.log");
        EXPECT_NE(log.find("[update] обновление лаунчера не установлено: " + c.error), std::string::npos)
            << log;

        start_reaches(old, u.env, ++shown);
        EXPECT_TRUE(old.snapshot(test_output_dir() / ("update-rolled-back-" + c.name + ".png")));
        old.close_window();
        EXPECT_EQ(old.wait_exit(30s), 0);
    }
}

// A launcher killed (kill -9) at each step of an update leaves a runnable install: `current` names
// a version that started before. Killed while the update downloads, the next start runs the
// installed version and updates for real; killed after it has started the new version, a new
// version that comes up becomes `current` by itself, and one that exits 3 leaves the old version,
// whose next start tries again, rolls back and says why.
TEST(Window, AKilledLauncherLeavesARunnableInstall) {
    {
        WindowUpdate u(start_real_launcher(), /*hold_download=*/true);
        {
            LauncherWindow old(u.env, {}, u.current_exe());
            ASSERT_TRUE(old.connected()) << old.stderr_text();
            ASSERT_TRUE(u.download->wait_reached(120s)) << old.stderr_text();
            ::kill(old.pid(), SIGKILL);
            EXPECT_EQ(old.wait_exit(30s), 128 + SIGKILL);
        }
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / ("app-" + kBuilt));
        EXPECT_FALSE(fs::exists(u.root / "app-99.0.0/.cv-staged"));
        u.download->open();

        LauncherWindow again(u.env, {}, u.current_exe());
        ASSERT_TRUE(again.connected()) << again.stderr_text();
        ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << again.stderr_text();
        auto next = u.hand_over_from(again);
        ASSERT_TRUE(next->connected()) << next->stderr_text();
        EXPECT_TRUE(next->wait_page_ready()) << next->stderr_text();
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / "app-99.0.0");
    }
    for (bool comes_up : {true, false}) {
        SCOPED_TRACE(comes_up ? "new version comes up" : "new version exits 3");
        WindowUpdate u(comes_up ? start_real_launcher() : "exit 3");
        LauncherWindow old(u.env, {}, u.current_exe());
        ASSERT_TRUE(old.connected()) << old.stderr_text();
        ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
        ::kill(old.pid(), SIGKILL);
        EXPECT_EQ(old.wait_exit(30s), 128 + SIGKILL);
        u.let_new_version_go();
        if (comes_up) {
            auto next = old.accept_successor(u.new_pid());
            ASSERT_TRUE(next->connected()) << next->stderr_text();
            EXPECT_TRUE(next->wait_page_ready()) << next->stderr_text();
            EXPECT_TRUE(
                wait_for([&] { return fs::read_symlink(u.current()) == u.root / "app-99.0.0"; }, 30s));
            EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
            continue;
        }
        EXPECT_TRUE(wait_for([&] { return process_gone(u.new_pid()); }, 30s));
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / ("app-" + kBuilt));
        LauncherWindow again(u.env, {}, u.current_exe());
        ASSERT_TRUE(again.connected()) << again.stderr_text();
        EXPECT_TRUE(again.wait_true(
            "document.querySelector('.update-err')?.textContent === " +
                json("Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию")
                    .dump(),
            120s))
            << again.eval("return document.body.innerText;") << again.stderr_text();
        EXPECT_EQ(again.window()["visible"], true);
        EXPECT_EQ(fs::read_symlink(u.current()), u.root / ("app-" + kBuilt));
        EXPECT_TRUE(again.snapshot(test_output_dir() / "update-killed-new-exits.png"));
        again.close_window();
        EXPECT_EQ(again.wait_exit(30s), 0);
    }
}

namespace {

const std::string kExitedAtOnce =
    "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию";

bool update_error_shown(LauncherWindow& w, const std::string& text) {
    return w.wait_true("document.querySelector('.update-err')?.textContent === " + json(text).dump(), 120s);
}

}  // namespace

// An image install hands over the same way: the staged file itself starts while the image stays the
// old launcher; once the new version has come up, the old window puts it in the image's place
// (the old image kept as ".cv-old") and ends. The new version knows the image it stands for, so
// its own next update is staged beside the image, not beside the staged file it was started as.
TEST(Window, ImageUpdateFromTheWindowHandsOverToTheNewVersion) {
    WindowUpdate u(start_real_image(), false, Install::Image);
    LauncherWindow old(u.env, {}, u.image);
    ASSERT_TRUE(old.connected()) << old.stderr_text();
    ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
    EXPECT_TRUE(u.image_is_old());
    EXPECT_TRUE(fs::exists(u.staged_image));
    EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));

    auto next = u.hand_over_from(old);
    ASSERT_TRUE(next->connected()) << next->stderr_text();
    EXPECT_TRUE(next->wait_page_ready()) << next->stderr_text();
    EXPECT_EQ(next->window()["visible"], true);
    EXPECT_EQ(read_text(u.image), u.file);
    EXPECT_EQ(read_text(u.image.string() + ".cv-old"), WindowUpdate::old_image());
    EXPECT_FALSE(fs::exists(u.staged_image));
    EXPECT_FALSE(fs::exists(u.image.parent_path() / "Corvesta.cv-boot-ok"));
    EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));

    std::string later = "#!/bin/sh\nexit 3\n";
    u.api.reply("GET", "/files/Corvesta-100.0.0", fakenet::Reply::bytes(later));
    u.publish("100.0.0", "/files/Corvesta-100.0.0", later);
    EXPECT_EQ(next->call("stage_launcher_update", json::object(), 60s), json({{"ok", "100.0.0"}}));
    EXPECT_EQ(read_text(u.image.parent_path() / "Corvesta.AppImage.cv-new-100.0.0"), later);
    next->record_events();
    start_reaches(*next, u.env, 1);  // a second start finds the new window
}

// A new image that ends at once: nothing was swapped, the image is the old launcher, the staged
// file stays for a later try and the old window says why.
TEST(Window, FailedImageUpdateRollsBackAndTheWindowStaysUsable) {
    WindowUpdate u("exit 3", false, Install::Image);
    LauncherWindow old(u.env, {}, u.image);
    ASSERT_TRUE(old.connected()) << old.stderr_text();
    ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
    EXPECT_TRUE(u.image_is_old());
    u.let_new_version_go();
    EXPECT_TRUE(update_error_shown(old, kExitedAtOnce))
        << old.eval("return document.body.innerText;") << old.stderr_text();
    EXPECT_TRUE(u.image_is_old());
    EXPECT_EQ(read_text(u.staged_image), u.file);
    EXPECT_FALSE(fs::exists(u.image.string() + ".cv-old"));
    EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
    EXPECT_EQ(old.call("current_os"), json({{"ok", "linux"}}));
    old.close_window();
    EXPECT_EQ(old.wait_exit(30s), 0);
}

// The old window killed (kill -9) after it has started the staged image: a new version that comes
// up takes the image's place by itself; one that exits 3 leaves the old image, whose next start
// tries again, rolls back and says why.
TEST(Window, AKilledLauncherLeavesARunnableImage) {
    for (bool comes_up : {true, false}) {
        SCOPED_TRACE(comes_up ? "new version comes up" : "new version exits 3");
        WindowUpdate u(comes_up ? start_real_image() : "exit 3", false, Install::Image);
        LauncherWindow old(u.env, {}, u.image);
        ASSERT_TRUE(old.connected()) << old.stderr_text();
        ASSERT_TRUE(wait_for([&] { return u.new_version_started(); }, 120s)) << old.stderr_text();
        ::kill(old.pid(), SIGKILL);
        EXPECT_EQ(old.wait_exit(30s), 128 + SIGKILL);
        EXPECT_TRUE(u.image_is_old());
        u.let_new_version_go();
        if (comes_up) {
            auto next = old.accept_successor(u.new_pid());
            ASSERT_TRUE(next->connected()) << next->stderr_text();
            EXPECT_TRUE(next->wait_page_ready()) << next->stderr_text();
            EXPECT_TRUE(wait_for([&] { return !fs::exists(u.staged_image); }, 30s));
            EXPECT_EQ(read_text(u.image), u.file);
            EXPECT_EQ(read_text(u.image.string() + ".cv-old"), WindowUpdate::old_image());
            EXPECT_TRUE(bus_name_has_owner(u.bus, kBusName));
            continue;
        }
        EXPECT_TRUE(wait_for([&] { return process_gone(u.new_pid()); }, 30s));
        EXPECT_TRUE(u.image_is_old());
        LauncherWindow again(u.env, {}, u.image);
        ASSERT_TRUE(again.connected()) << again.stderr_text();
        EXPECT_TRUE(update_error_shown(again, kExitedAtOnce))
            << again.eval("return document.body.innerText;") << again.stderr_text();
        EXPECT_EQ(again.window()["visible"], true);
        EXPECT_TRUE(u.image_is_old());
        EXPECT_TRUE(again.snapshot(test_output_dir() / "update-killed-new-image-exits.png"));
        again.close_window();
        EXPECT_EQ(again.wait_exit(30s), 0);
    }
}
