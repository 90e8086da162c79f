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
#include "window/demo_launcher.hpp"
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

fs::path shot(const std::string& name) {
    return test_output_dir() / ("failure-" + name + ".png");
}

using Launcher = DemoLauncher;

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
    // The advice is the read-only disk's, not the full one's.
    EXPECT_EQ(
        w.eval("return document.querySelector('[data-storage-advice]').textContent;").value("ok", json()),
        "Вход, настройки и файлы сборок не сохранятся. Диск с этой папкой подключён только для чтения — "
        "подключи его с правом записи.");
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
    EXPECT_EQ(text.find("свободи место"), std::string::npos) << text;
    EXPECT_NE(text.find("только для чтения"), std::string::npos) << text;
    shots_at_player_sizes(l, "i61t-read-only-sign-in");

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
    ASSERT_TRUE(l.on_card()) << page_text(w);

    net.stop();
    w.record_events();
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(w.wait_true("document.querySelector('[data-retry]')", 60s)) << page_text(w);
    std::string retry = w.eval("return document.querySelector('[data-retry]').textContent;").value("ok", "");
    EXPECT_TRUE(retry.starts_with("не удалось подключиться — повтор ")) << retry;
    EXPECT_TRUE(w.snapshot(shot("no-network-retry")));
    {
        // While the retry waits the bar stands still: five more samples of the progress, the same
        // fill.
        const std::string fill = "return document.querySelector('.progress .fill').style.width;";
        const std::string before = w.eval(fill).value("ok", "");
        size_t samples = 0;
        for (const auto& e : w.events()) samples += e.value("event", "") == "launcher://progress";
        ASSERT_TRUE(w.wait_event("launcher://progress", 20s, samples + 5));
        if (w.eval("return !!document.querySelector('[data-retry]');").value("ok", false)) {
            EXPECT_EQ(w.eval(fill).value("ok", ""), before);
        }
    }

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
    // Nothing timed out and the ping does not pass either: the hint says so, not the time-out.
    std::string hint = w.eval("return document.querySelector('[data-hint]').textContent;").value("ok", "");
    EXPECT_EQ(hint.find("не уложился"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("он проходит"), std::string::npos) << hint;
    EXPECT_NE(hint.find("не проходит даже он"), std::string::npos) << hint;
    // Each hint takes the room of the longest, so a probe that answers moves nothing below it.
    json heights = w.eval(R"(
        const h = document.querySelector('[data-hint]');
        const mine = h.getBoundingClientRect().height, text = h.textContent;
        h.textContent = 'Замеры ниже — это КОРОТКИЙ пинг, он проходит и на слабом канале. Сорвалась другая работа: ' +
          'запрос к серверу не уложился в отведённое время. Жми «Повторить запуск» — лаунчер попробует ещё раз сам, ' +
          'с несколькими попытками подряд.';
        const full = h.getBoundingClientRect().height;
        h.textContent = text;
        return [mine, full];)")["ok"];
    EXPECT_EQ(heights[0], heights[1]) << heights;
    EXPECT_TRUE(w.snapshot(shot("no-network-screen")));
    json blocked = shots_at_player_sizes(l, "i61t-no-connection");
    for (auto& [size, list] : blocked.items()) EXPECT_EQ(list, json::array()) << size;
}

// A launch that fails after the manifest arrived: the rail marks the stage that failed, not the
// first one, and nothing offers to abort what has ended.
TEST(WindowFailures, AFailedLaunchMarksItsStageAndOffersNothingToAbort) {
    TempHome home;
    ServedDemoNetwork net(home.root() / "demo");
    ASSERT_FALSE(net.origin().empty());
    Launcher l(home, net.origin());
    ASSERT_TRUE(l.ready()) << l.w->stderr_text();
    LauncherWindow& w = *l.w;
    ASSERT_TRUE(l.on_card()) << page_text(w);

    // The CDN has lost the build's files: the manifest comes, the first file does not.
    for (const auto& f : fs::directory_iterator(home.root() / "demo" / "files")) fs::remove(f.path());
    ASSERT_TRUE(w.click("[data-play]"));
    ASSERT_TRUE(w.wait_true(
        "location.pathname === '/download/alpha' && document.querySelector('[data-error]')", 120s))
        << page_text(w);
    json rail = w.eval(R"(
        const li = [...document.querySelectorAll('[data-stage]')];
        return { failed: li.filter((e) => e.classList.contains('failed')).map((e) => e.dataset.stage),
                 cut: document.querySelector('[data-stage] .cut')?.closest('[data-stage]').dataset.stage ?? null,
                 log: document.querySelector('[data-launch-log]')?.innerText ?? '' };)")["ok"];
    EXPECT_EQ(rail["failed"], json({"mods"})) << rail;
    EXPECT_EQ(rail["cut"], "mods") << rail;
    EXPECT_NE(rail.value("log", "").find("Манифест получен"), std::string::npos) << rail;
    EXPECT_FALSE(w.eval("return !!document.querySelector('[data-abort]');").value("ok", true))
        << page_text(w);
    json blocked = shots_at_player_sizes(l, "i61t-failed-launch");
    for (auto& [size, list] : blocked.items()) EXPECT_EQ(list, json::array()) << size;
}
