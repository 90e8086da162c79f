// Failures of the player's machine, each said on the screen the player is on, in the real window
// on the demo network: launcher folders on a read-only disk, a disk that fills up before the
// sign-in is kept, and a network that goes away before «Играть». Screenshots at 1280 x 800.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "support/temp_home.hpp"
#include "window/served_demo_network.hpp"
#include "window/window_harness.hpp"

using namespace corvesta::test;

namespace {

// A 256 KiB tmpfs at `at`, unmounted when dropped; root ignores mode bits, a mount does not.
class SmallDisk {
  public:
    explicit SmallDisk(fs::path at) : at_(std::move(at)) {
        fs::create_directories(at_);
        if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k") == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    const std::string& error() const { return error_; }
    bool read_only() {
        if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) return true;
        error_ = std::strerror(errno);
        return false;
    }
    // Takes every byte that is left.
    void fill() {
        std::ofstream out(at_ / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        for (int i = 0; i < 128 && out.write(block.data(), block.size()); ++i) out.flush();
    }

  private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

std::string page_text(LauncherWindow& w) {
    return w.eval("return location.pathname + '\\n' + document.body.innerText;").value("ok", "");
}

fs::path shot(const std::string& name) {
    return test_output_dir() / ("failure-" + name + ".png");
}

// The launcher on the demo network at 1280 x 800, its start-up over.
struct Launcher {
    TempHome& home;
    PrivateSessionBus bus;
    std::unique_ptr<LauncherWindow> w;

    Launcher(TempHome& h, const std::string& backend, std::map<std::string, std::string> extra = {})
        : home(h) {
        auto env = launcher_env(home.env(), bus, home.root() / "run");
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = backend;
        for (auto& [k, v] : extra) env[k] = v;
        w = std::make_unique<LauncherWindow>(env);
    }
    bool ready() {
        if (!w->connected() || !w->wait_page_ready()) return false;
        w->resize(1280, 800);
        return w->wait_true("!document.querySelector('.app[data-booting]') && innerWidth === 1280", 60s);
    }
    bool sign_in() {
        return w->wait_true("document.querySelector('#lf-login')") && w->type("#lf-login", "demo") &&
               w->type("#lf-pwd", "demo") && w->click("[data-submit]");
    }
    ~Launcher() {
        w->close_window();
        EXPECT_EQ(w->wait_exit(30s), 0);
    }
};

}  // namespace

// Every folder of the launcher on a read-only disk: the window opens and says so over the screen
// with the folder; a sign-in names the file it could not make, not the network, which is fine.
TEST(WindowFailures, ReadOnlyFoldersAreNamedOnTheSignInScreen) {
    TempHome home;
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    fs::path disk_at = home.root() / "ro-disk";
    SmallDisk disk(disk_at);
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error() << ")";
    fs::create_directories(disk_at / "share");
    fs::create_directories(disk_at / "config");
    ASSERT_TRUE(disk.read_only()) << disk.error();
    Launcher l(home, net.origin(),
               {{"XDG_DATA_HOME", (disk_at / "share").string()},
                {"XDG_CONFIG_HOME", (disk_at / "config").string()}});
    ASSERT_TRUE(l.ready()) << l.w->stderr_text();
    LauncherWindow& w = *l.w;

    ASSERT_TRUE(w.wait_true("document.querySelector('[data-storage-notice]')")) << page_text(w);
    json notice = w.eval(
                       "return [document.querySelector('[data-storage-title]').textContent, "
                       "document.querySelector('[data-storage-detail]').textContent];")
                      .value("ok", json());
    EXPECT_EQ(notice,
              (json{"Лаунчер не может записывать в свою папку",
                    (disk_at / "share" / "Corvesta").string() + ": Read-only file system (os error 30)"}))
        << notice;
    // The network is fine and says so.
    ASSERT_TRUE(w.wait_true("document.body.innerText.includes('Сеть в норме')")) << page_text(w);

    ASSERT_TRUE(l.sign_in()) << page_text(w);
    ASSERT_TRUE(w.wait_true("document.querySelector('.auth-banner[data-code]')", 60s)) << page_text(w);
    std::string text = page_text(w);
    EXPECT_EQ(w.eval("return document.querySelector('.auth-banner').dataset.code;").value("ok", json()),
              "LOCAL_WRITE_FAILED")
        << text;
    EXPECT_NE(text.find("mkdir " + (disk_at / "config" / "net.corvesta.launcher").string() +
                        ": Read-only file system (os error 30)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Не удалось связаться с сервером"), std::string::npos) << text;
    EXPECT_EQ(text.find("Проверь интернет"), std::string::npos) << text;
    EXPECT_TRUE(w.snapshot(shot("read-only-sign-in")));

    // The browser way needs the same file: the same words, not "try the password".
    ASSERT_TRUE(w.click("button", "Войти через браузер"));
    ASSERT_TRUE(
        w.wait_true("document.querySelector('.auth-banner[data-code]') && "
                    "!document.body.innerText.includes('Открываем браузер')"))
        << page_text(w);
    text = page_text(w);
    EXPECT_EQ(text.find("Попробуй войти паролем"), std::string::npos) << text;
    EXPECT_NE(text.find("err LOCAL_WRITE_FAILED"), std::string::npos) << text;
}

// The disk fills up after the start: the sign-in goes through, and the catalog the player lands
// on says at once that it was not kept and what that means at the next start.
TEST(WindowFailures, ASignInThatCannotBeKeptIsSaidWhereThePlayerIs) {
    TempHome home;
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    fs::path disk_at = home.root() / "small-disk";
    SmallDisk disk(disk_at);
    if (!disk.error().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.error() << ")";
    Launcher l(home, net.origin(), {{"XDG_DATA_HOME", disk_at.string()}});
    ASSERT_TRUE(l.ready()) << l.w->stderr_text();
    LauncherWindow& w = *l.w;
    ASSERT_TRUE(w.wait_true("document.querySelector('#lf-login')")) << page_text(w);
    EXPECT_FALSE(w.eval("return !!document.querySelector('[data-storage-notice]');").value("ok", true));

    disk.fill();
    ASSERT_TRUE(l.sign_in()) << page_text(w);
    // The catalog's own saves may fail on the same disk and say so too; they never hide this one.
    const std::string session_notice =
        "[...document.querySelectorAll('[data-storage-notice] .storage-text')].map(e => "
        "[e.querySelector('[data-storage-title]').textContent, "
        "e.querySelector('[data-storage-detail]').textContent]).find(t => t[0] === 'Вход не сохранён')";
    ASSERT_TRUE(w.wait_true("location.pathname === '/catalog' && " + session_notice, 60s)) << page_text(w);
    EXPECT_EQ(
        w.eval("return " + session_notice + ";").value("ok", json()),
        (json{"Вход не сохранён", "write " + (disk_at / "Corvesta" / "config" / "session.bin").string() +
                                      ": No space left on device (os error 28)"}))
        << page_text(w);
    EXPECT_TRUE(w.snapshot(shot("full-disk-session")));
}

// The network goes away before «Играть»: the progress line says a retry is under way while it
// is; then the no-connection screen keeps its own title, shows the failed request in Russian with
// libcurl's words under «Подробности», and tells a refused connection from a time-out.
TEST(WindowFailures, ANetworkGoneBeforePlayIsRetriedAndNamed) {
    TempHome home;
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    Launcher l(home, net.origin());
    ASSERT_TRUE(l.ready()) << l.w->stderr_text();
    LauncherWindow& w = *l.w;
    ASSERT_TRUE(l.sign_in()) << page_text(w);
    ASSERT_TRUE(w.wait_true(
        "location.pathname === '/catalog' && document.querySelector('[data-card=\"alpha\"]')", 60s))
        << page_text(w);
    ASSERT_TRUE(w.click("[data-card=\"alpha\"]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-play]:not([disabled])')")) << page_text(w);

    net.stop();
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-retry]')", 60s)) << page_text(w);
    std::string retry = w.eval("return document.querySelector('[data-retry]').textContent;").value("ok", "");
    EXPECT_TRUE(retry.starts_with("не удалось подключиться — повтор ")) << retry;
    EXPECT_TRUE(w.snapshot(shot("no-network-retry")));

    ASSERT_TRUE(
        w.wait_true("location.pathname === '/error/no-connection' && "
                    "document.querySelector('[data-api]').textContent !== 'API ETIMEDOUT'",
                    90s))
        << page_text(w);
    EXPECT_EQ(w.eval("return document.querySelector('[data-api]').textContent;").value("ok", json()),
              "API ECONNREFUSED");
    std::string line =
        w.eval("return document.querySelector('[data-error-line]').textContent;").value("ok", "");
    EXPECT_EQ(line, "Получение профиля сборки: не удалось подключиться.") << line;
    ASSERT_TRUE(w.click(".err-details summary"));
    std::string details =
        w.eval("return document.querySelector('[data-error-details]').textContent;").value("ok", "");
    EXPECT_NE(details.find("Couldn't connect to server"), std::string::npos) << details;
    EXPECT_TRUE(w.snapshot(shot("no-network-screen")));
}
