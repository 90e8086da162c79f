// The self-update through command-shell: a loopback HTTPS backend with the update record and two
// CDN mirrors, install roots in temporary folders whose running "launcher" is a hard link of
// command-shell and whose "new version" is a small script that confirms, quits or hangs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fakenet/fakenet.hpp"
#include "launcher-shared/cdn.hpp"
#include "support/shell_process.hpp"
#include "support/temp_home.hpp"
#include "support/versions.hpp"
#include "support/zip_writer.hpp"

using namespace corvesta;
using namespace corvesta::test;
using namespace std::chrono_literals;
using fakenet::Reply;

namespace {

// The running build's version and the newer one the fakes publish.
const std::string kBuilt = built_version(), kNewer = newer_version();

// Also the key under which the tests inject faults and count requests.
const std::string kLatest = "/api/v1/launcher/updates/latest.json";

// The new launcher confirms after 2 s (and notes the arguments it got and what `current` named
// while it started), ends at once with 3, or never answers.
const std::string kConfirms =
    "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
    "readlink \"$(dirname \"$0\")/../current\" > \"$(dirname \"$0\")/current.txt\"\nsleep 2\n"
    "printf ok > \"$CORVESTA_BOOT_OK\"\nexit 0\n";
// Ends without writing the file named by CORVESTA_BOOT_OK, so the start counts as failed; the 3
// turns up in the error text.
const std::string kQuits = "#!/bin/sh\nexit 3\n";
// exec puts sleep in the shell's place, so ending the started process leaves no child behind. Its
// 30 s far outlast the 1500 ms wait used with it.
const std::string kHangs = "#!/bin/sh\nexec sleep 30\n";

// Without extras the archive holds two files, the script and the 5 bytes of "notes", which is
// where files=2 and the size plus 5 in the staging test come from. The modes 0755 and 0600 differ
// so that a test can tell whether each was kept. Extras come last, so a bad entry follows good
// ones.
std::string version_zip(const std::string& launcher, std::vector<ZipItem> extra = {}) {
    std::vector<ZipItem> items{unix_item("Corvesta", launcher, 0755).deflated(),
                               unix_item("res/readme.txt", "notes", 0600)};
    items.insert(items.end(), extra.begin(), extra.end());
    return zip_archive(items);
}

// The update record and the file are served apart, so a test can break the record, either mirror
// or the bytes on their own.
struct Net {
    fakenet::Server api{fakenet::Tls};
    fakenet::Cdn primary{fakenet::Tls}, secondary{fakenet::Tls};
    std::string path;  // the file's path on both mirrors

    // Publishes `version` with the file on both mirrors; answers the record's entry.
    json publish(const std::string& version, const std::string& file, std::optional<std::string> sha = {},
                 std::optional<std::string> url = {}) {
        // Only this path is kept, so the second call must use the same site, name and content for
        // counts and faults to apply to both mirrors.
        path = primary.add_site("launcher-installer", "Corvesta-" + version + ".zip", file);
        secondary.add_site("launcher-installer", "Corvesta-" + version + ".zip", file);
        // An empty digest is not the same as none: std::string("") is published as it stands,
        // while an absent value is replaced by the file's real digest.
        json entry = {{"url", url.value_or(cdn::primary_origin() + path)},
                      {"sha256", sha.value_or(fakenet::sha256_hex(file))}};
        // Publishing again replaces the record, also for a shell that is already running; several
        // tests rely on this.
        api.reply(
            "GET", kLatest,
            Reply::json(
                {{"version", version}, {"notes", "Что нового"}, {"platforms", {{"linux-x86_64", entry}}}}));
        return entry;
    }
};

// Member order matters: root is built from home, and sh comes last so that the process object is
// destroyed before the temporary folder.
struct Launcher {
    TempHome home;
    fs::path root = home.root() / "Corvesta";
    fs::path exe;
    std::unique_ptr<ShellProcess> sh;

    // An installed copy running from `folder` in the root ("app-<version>", or a real "current").
    explicit Launcher(const std::string& folder = ("app-" + kBuilt)) {
        exe = root / folder / "Corvesta";
        fs::create_directories(exe.parent_path());
        // A hard link makes the running program's own path lie inside the root; a symbolic link
        // would resolve back to the build folder. It needs both folders on one file system,
        // otherwise this throws.
        fs::create_hard_link(fs::path(CORVESTA_BIN_DIR) / "command-shell", exe);
    }
    // Call after the fakes exist, since their addresses go into the environment and arguments. The
    // record itself may be published later.
    void start(Net& net, std::map<std::string, std::string> extra_env = {},
               std::vector<std::string> args = {}, bool from_root = true) {
        auto env = home.env();
        env["CORVESTA_LAUNCHER_BACKEND_URL"] = net.api.origin();
        // Applied last, so a test can override even the backend address set above.
        for (auto& [k, v] : extra_env) env[k] = v;
        auto ca = fakenet::pki().write_ca(home.root() / "ca.pem");
        // Sends connections for the two CDN host names to the local mirrors and has the shell
        // trust the test authority, so the real https addresses in the record work unchanged.
        auto shell = fakenet::shell_args(ca, {{fakenet::primary_cdn_host(), &net.primary},
                                              {fakenet::secondary_cdn_host(), &net.secondary}});
        shell.insert(shell.end(), args.begin(), args.end());
        sh = std::make_unique<ShellProcess>(env, shell, from_root ? exe.string() : std::string());
    }
    // The limit has to exceed the pauses between download attempts, which alone add up to 4.9 s.
    json call(const std::string& cmd, std::chrono::milliseconds t = 60s) {
        return sh->call(cmd, json::object(), t);
    }
    bool saw_desktop(const std::string& what) const {
        // value() throws on anything but an object, hence the check before it.
        for (const auto& l : sh->other_lines())
            if (l.is_object() && l.value("desktop", "") == what) return true;
        return false;
    }
    // Keeps the order of arrival, so front() and back() are the first and last reports.
    std::vector<json> progress() const {
        std::vector<json> out;
        for (const auto& l : sh->other_lines())
            if (l.is_object() && l.value("event", "") == "launcher://update-progress")
                out.push_back(l["payload"]);
        return out;
    }
};

// Gives an empty string if the path is missing or is no symbolic link, so a comparison fails with
// a readable message instead of an exception.
std::string link_of(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

}  // namespace

// One shell serves all the steps; only the published record changes between them, so each check
// must fetch it anew.
TEST(UpdateCheck, RecordVersionsAndRefusals) {
    Net net;
    Launcher l;
    net.publish(kNewer, "file");
    l.start(net);
    json ok = l.call("check_launcher_update")["ok"];
    EXPECT_EQ(ok, (json{{"version", kNewer}, {"current", kBuilt}, {"notes", "Что нового"}}));
    EXPECT_FALSE(net.api.requests().front().has_header("User-Agent"));
    EXPECT_FALSE(net.api.requests().front().has_header("Authorization"));

    // The published version equals the running one: the answer is null, not an error, even though
    // the entry has no digest.
    net.api.reply("GET", kLatest,
                  Reply::json({{"version", kBuilt}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}}));
    EXPECT_TRUE(l.call("check_launcher_update")["ok"].is_null());
    // A record without an entry for this system is an error, and both checking and staging give
    // the same one.
    net.api.reply("GET", kLatest,
                  Reply::json({{"version", "0.9.0"}, {"platforms", {{"win-x64", {{"url", "u"}}}}}}));
    EXPECT_EQ(l.call("check_launcher_update")["err"], "Для вашей системы сборка ещё не опубликована");
    EXPECT_EQ(l.call("stage_launcher_update")["err"], "Для вашей системы сборка ещё не опубликована");

    // Two 503 answers, then the record: two log lines, then success.
    net.publish(kNewer, "file");
    net.api.inject(kLatest, Reply::status_only(503), 2);
    // Drops the earlier requests so that the count below covers this call alone.
    net.api.clear_requests();
    EXPECT_EQ(l.call("check_launcher_update")["ok"]["version"], kNewer);
    // Two injected failures and the real record make three requests, the last one allowed.
    EXPECT_EQ(net.api.count(kLatest), 3u);
    std::string err = l.sh->stderr_text();
    EXPECT_NE(err.find("[update] манифест: попытка 1/3 не удалась (Не удалось проверить обновления: HTTP 503 "
                       "Service Unavailable) — повтор через 600 мс"),
              std::string::npos)
        << err;
    // The pause doubles, from 600 ms to 1200 ms.
    EXPECT_NE(
        err.find("попытка 2/3 не удалась (Не удалось проверить обновления: HTTP 503 Service Unavailable) — "
                 "повтор через 1200 мс"),
        std::string::npos);

    // A 404 is retried like a 503, and the error of the last attempt is returned.
    net.api.reply("GET", kLatest, Reply::status_only(404));
    net.api.clear_requests();
    EXPECT_EQ(l.call("check_launcher_update")["err"], "Не удалось проверить обновления: HTTP 404 Not Found");
    EXPECT_EQ(net.api.count(kLatest), 3u);
    // The key appears twice. A lenient parser would pick one of the values; here the record must
    // be refused.
    net.api.reply("GET", kLatest, Reply::text(R"({"version":"1","version":"2"})", 200, "application/json"));
    EXPECT_EQ(l.call("check_launcher_update")["err"],
              "Не удалось проверить обновления: error decoding response body");
}

TEST(UpdateCheck, OnlyHttpsOrigins) {
    Net net;
    fakenet::Server plain;
    for (std::string origin : {plain.origin(), std::string("https://")}) {
        Launcher l;
        l.start(net, {{"CORVESTA_LAUNCHER_BACKEND_URL", origin + "///"}}, {}, false);
        std::string trimmed = origin + "///";
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
        EXPECT_EQ(l.call("check_launcher_update")["err"],
                  "Сервер обновлений должен быть по https, а адрес — " + trimmed);
        l.sh->finish();
    }
    // The refusal has to come before any connection, not after an answer.
    EXPECT_EQ(plain.requests().size(), 0u);
}

TEST(UpdateStage, LayoutFromTheSecondMirrorThenReused) {
    Net net;
    Launcher l;
    std::string zip = version_zip(kQuits);
    // The record spells the digest in capitals, so the comparison with the computed one must
    // ignore case.
    std::string upper = fakenet::sha256_hex(zip);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    net.publish(kNewer, zip, upper);
    // The second origin is tried first.
    net.secondary.inject(net.path, Reply::status_only(404), 1);
    l.start(net);
    EXPECT_TRUE(l.call("staged_launcher_update")["ok"].is_null());
    json r = l.call("stage_launcher_update");
    // Stops here on failure, with the shell's log, since the rest reads the staged folder.
    ASSERT_EQ(r["ok"], kNewer) << r.dump() << l.sh->stderr_text();
    fs::path staged = l.root / ("app-" + kNewer);
    EXPECT_EQ(read_text(staged / "Corvesta"), kQuits);
    struct stat st {};
    ::stat((staged / "Corvesta").c_str(), &st);
    // The mask includes the setuid, setgid and sticky bits, so a stray one would fail the check
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ::stat((staged / "res/readme.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The digest kept as the record spelled it.
    EXPECT_EQ(read_text(staged / ".cv-staged"),
              fmt::format("sha256={}\nfiles=2\nbytes={}\n", upper, kQuits.size() + 5));
    // The second mirror answered its single 404 and the first one delivered the file: one request
    // each.
    EXPECT_EQ(net.primary.count(net.path), 1u);
    EXPECT_EQ(net.secondary.count(net.path), 1u);
    auto events = l.progress();
    // How many reports come in between depends on how the data arrives, so only the first, at
    // zero, and the last, at full size, are fixed.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), (json{{"downloaded", 0}, {"total", zip.size()}}));
    EXPECT_EQ(events.back(), (json{{"downloaded", zip.size()}, {"total", zip.size()}}));
    EXPECT_EQ(l.call("staged_launcher_update")["ok"], kNewer);

    // Again: answered from the staged folder, nothing downloaded.
    EXPECT_EQ(l.call("stage_launcher_update")["ok"], kNewer);
    // Still the one request per mirror from the first staging.
    EXPECT_EQ(net.primary.count(net.path) + net.secondary.count(net.path), 2u);
    EXPECT_FALSE(fs::exists(l.root / "current"));  // staging never switches
}

TEST(UpdateStage, MirrorFailuresAreRetriedAndReported) {
    Net net;
    Launcher l;
    std::string zip = version_zip(kQuits);
    net.publish(kNewer, zip);
    // With -1 the fault stays until clear_faults(), unlike the counted ones elsewhere.
    net.primary.inject(net.path, Reply::status_only(503), -1);
    net.secondary.inject(net.path, Reply::status_only(503), -1);
    l.start(net);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.call("stage_launcher_update")["err"], "Сервер отдал HTTP 503 на файл обновления");
    // Three pauses separate four attempts. Only a lower bound is checked, since a slow machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);  // 700 + 1400 + 2800
    // Each of the four attempts went through both mirrors.
    EXPECT_EQ(net.primary.count(net.path), 4u);
    EXPECT_EQ(net.secondary.count(net.path), 4u);

    // 400 from the first mirror ends the attempt; no second mirror, no new attempt.
    net.primary.clear_faults();
    net.secondary.clear_faults();
    net.primary.clear_requests();
    net.secondary.clear_requests();
    // Set on the second mirror because that one is asked first; the first mirror would deliver the
    // file if it were reached.
    net.secondary.inject(net.path, Reply::status_only(400), -1);
    EXPECT_EQ(l.call("stage_launcher_update")["err"], "Сервер отдал HTTP 400 на файл обновления");
    EXPECT_EQ(net.primary.count(net.path), 0u);

    // Bytes that do not match the digest are refused on every mirror.
    net.secondary.clear_faults();
    // Well formed, with 64 hexadecimal digits, but wrong, so the record is accepted and the
    // failure comes from comparing the downloaded bytes.
    net.publish(kNewer, zip, std::string(64, 'a'));
    EXPECT_EQ(l.call("stage_launcher_update")["err"],
              "Скачанный файл повреждён: контрольная сумма не сошлась");
    EXPECT_FALSE(fs::exists(l.root / ("app-" + kNewer)));
}

TEST(UpdateStage, UnsafeRecordsAndHostileArchivesWriteNothingOutside) {
    Net net;
    Launcher l;
    l.start(net);
    std::string good = version_zip(kQuits);
    // Each row spoils one thing: an entry's path, the place of the launcher in the archive, the
    // version, the digest or the address. The name with a zero byte is given its length, 15,
    // because a plain literal would end after "n"; the message shows that byte as a backslash and
    // 0.
    struct Case {
        std::string version, file;
        std::optional<std::string> sha, url;
        std::string err;
    } cases[] = {
        {kNewer,
         version_zip(kQuits, {unix_item("../evil", "x", 0644)}),
         {},
         {},
         "Распаковка: небезопасный путь в архиве: ../evil"},
        {kNewer,
         version_zip(kQuits, {unix_item("/etc/x", "x", 0644)}),
         {},
         {},
         "Распаковка: небезопасный путь в архиве: /etc/x"},
        {kNewer,
         version_zip(kQuits, {dos_item(std::string("n\0/../../../nul", 15), "x")}),
         {},
         {},
         "Распаковка: небезопасный путь в архиве: n\\0/../../../nul"},
        {kNewer,
         zip_archive({unix_item("release/Corvesta", kQuits, 0755)}),
         {},
         {},
         "В обновлении нет Corvesta — похоже, в слот обновлений загружен не тот файл"},
        {"1.0/../../escape",
         good,
         {},
         {},
         "Версия в записи обновления не годится для имени папки: «1.0/../../escape» — обновление не принято"},
        {kNewer,
         good,
         std::string(""),
         {},
         "В записи обновления нет контрольной суммы SHA-256 из 64 шестнадцатеричных цифр — непроверенный "
         "файл не "
         "ставим"},
        {kNewer,
         good,
         {},
         std::string("http://127.0.0.1:1/Corvesta.zip"),
         "Файл обновления должен скачиваться по https, а адрес — http://127.0.0.1:1/Corvesta.zip"},
    };
    // All rows share one root, so anything a refused update left behind would also show in later
    // rounds.
    for (auto& c : cases) {
        net.publish(c.version, c.file, c.sha, c.url);
        EXPECT_EQ(l.call("stage_launcher_update")["err"], c.err);
        // Where "../evil" would land when unpacked in the version's folder, one level below the
        // root.
        EXPECT_FALSE(fs::exists(l.root / "evil"));
        EXPECT_FALSE(fs::exists("/etc/x"));
        // Where the bad version would lead: "app-1.0/../../escape" climbs out of app-1.0 and then
        // out of the root, into the folder above it.
        EXPECT_FALSE(fs::exists(l.home.root() / "escape"));
        EXPECT_FALSE(fs::exists(l.root / "nul"));
        EXPECT_FALSE(fs::exists(l.root / "release"));
        // A refused archive leaves no partly unpacked folder behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(l.root / ("app-" + kNewer))));
        EXPECT_TRUE(l.call("staged_launcher_update")["ok"].is_null());  // never taken for staged
    }
}

TEST(UpdateInstall, ConfirmedLayoutEndsTheOldProcessWithZero) {
    Net net;
    Launcher l;
    net.publish(kNewer, version_zip(kConfirms));
    // The starting state of an installed copy: `current` points at the running version.
    fs::create_directory_symlink(l.root / ("app-" + kBuilt), l.root / "current");
    l.start(net);
    // Sent without waiting for a reply, because a successful installation ends the process instead
    // of answering; call() would wait in vain.
    l.sh->send({{"id", 1}, {"cmd", "install_launcher_update"}, {"args", json::object()}});
    EXPECT_EQ(l.sh->wait_exit(40s), 0) << l.sh->stderr_text();
    // The exit code is the only sign of success.
    EXPECT_FALSE(l.sh->answered(1));
    EXPECT_EQ(link_of(l.root / "current"), (l.root / ("app-" + kNewer)).string());
    // Started from its own folder; `current` named the old version until the start was confirmed.
    EXPECT_EQ(read_text(l.root / ("app-" + kNewer + "/current.txt")),
              (l.root / ("app-" + kBuilt)).string() + "\n");
    // The file by which the new version confirmed its start must be gone, or a later installation
    // could take it for its own.
    EXPECT_FALSE(fs::exists(l.root / ".cv-boot-ok"));
    EXPECT_TRUE(l.saw_desktop("offer_single_instance"));
    // The new launcher got the old one's arguments, program name aside.
    std::string args = read_text(l.root / ("app-" + kNewer + "/args.txt"));
    // The list begins with the first real argument, so the program's path was not passed on as
    // one.
    EXPECT_TRUE(args.starts_with("--trust-anchors\n")) << args;
    EXPECT_NE(args.find("--connect-to\n"), std::string::npos);
}

TEST(UpdateInstall, QuittingOrSilentLauncherRollsBack) {
    // Every round gets new servers and a new root, so the second starts with nothing staged.
    for (bool quits : {true, false}) {
        Net net;
        Launcher l;
        net.publish(kNewer, version_zip(quits ? kQuits : kHangs));
        fs::create_directory_symlink(l.root / ("app-" + kBuilt), l.root / "current");
        // Keeps the silent case short. The confirming script sleeps 2 s and would miss this limit,
        // so the test above leaves the default.
        l.start(net, {}, {"--boot-wait-ms", "1500"});
        json r = l.call("install_launcher_update");
        EXPECT_EQ(r["err"],
                  quits ? "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию"
                        : "Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию");
        EXPECT_EQ(link_of(l.root / "current"), (l.root / ("app-" + kBuilt)).string());  // never switched
        EXPECT_TRUE(fs::exists(l.root / ("app-" + kNewer + "/.cv-staged")));  // stays for a later try
        // The reason goes to the log file as well as to the caller, in the same words.
        EXPECT_NE(read_text(l.home.data_dir() / "logs/launcher.log")
                      .find("[update] обновление лаунчера не установлено: " + r["err"].get<std::string>()),
                  std::string::npos);
        EXPECT_TRUE(l.saw_desktop("offer_single_instance"));
        // Expected only after a failure: what was offered to the new version is taken back, since
        // the old one goes on running.
        EXPECT_TRUE(l.saw_desktop("reclaim_single_instance"));
        // The old launcher keeps working and holds no lock any more.
        EXPECT_EQ(l.call("staged_launcher_update")["ok"], kNewer);
        EXPECT_EQ(l.sh->finish(), 0);
    }
}

TEST(UpdateInstall, RealCurrentFolderStaysAfterAFailedStart) {
    Net net;
    // Here `current` is a real folder holding the running program, not a link that can simply be
    // pointed elsewhere.
    Launcher l("current");
    net.publish(kNewer, version_zip(kQuits));
    l.start(net);
    EXPECT_EQ(l.call("install_launcher_update")["err"],
              "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию");
    EXPECT_FALSE(fs::is_symlink(l.root / "current"));
    EXPECT_TRUE(fs::exists(l.root / "current/Corvesta"));
    // symlink_status does not follow links, so even a dangling one by this name would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(l.root / "current-old")));
    EXPECT_EQ(l.sh->finish(), 0);
}

// The staged image itself starts; the image is swapped only once the new version has confirmed,
// the old one kept as ".cv-old". A new version that quits or stays silent finds the image as it
// was and its staged file kept for a later try.
TEST(UpdateInstall, ApplicationImageStartsStagedAndSwapsOnceConfirmed) {
    enum class NewVersion { Confirms, Quits, Hangs };
    for (NewVersion v : {NewVersion::Confirms, NewVersion::Quits, NewVersion::Hangs}) {
        // Names the round in a failure: 0 confirms, 1 quits, 2 hangs.
        SCOPED_TRACE(static_cast<int>(v));
        Net net;
        Launcher l;
        fs::path image = l.home.root() / "apps/Corvesta.AppImage";
        // The new file waits beside the image, with the version in its name.
        fs::path staged = image.parent_path() / ("Corvesta.AppImage.cv-new-" + kNewer);
        // Never run, only compared: the text tells whether the image has been replaced.
        write_text(image, "old image");
        // The confirming one notes which file it was started as and what the image held then.
        std::string file = v == NewVersion::Quits ? kQuits
                           : v == NewVersion::Hangs
                               ? kHangs
                               : "#!/bin/sh\nprintf '%s' \"$0\" > '" +
                                     (l.home.root() / "started-as").string() + "'\ncat '" + image.string() +
                                     "' > '" + (l.home.root() / "image-at-start").string() +
                                     "'\nsleep 1\nprintf ok > \"$CORVESTA_BOOT_OK\"\n";
        net.publish(kNewer, file);
        // APPIMAGE names the image to be updated, so the shell need not run from an install root.
        // The confirming script sleeps 1 s, which fits into the 1500 ms.
        l.start(net, {{"APPIMAGE", image.string()}}, {"--boot-wait-ms", "1500"}, false);
        ASSERT_EQ(l.call("stage_launcher_update")["ok"], kNewer);
        EXPECT_EQ(read_text(staged), file);
        struct stat st {};
        ::stat(staged.c_str(), &st);
        // The download is the program itself, not an archive that could carry a mode, so staging
        // has to make it executable.
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_FALSE(fs::exists(image.parent_path() / "Corvesta.AppImage.cv-new-0.5.part"));
        // No trial file may stay behind next to the image.
        EXPECT_FALSE(fs::exists(image.parent_path() / ".cv-write-probe"));
        EXPECT_EQ(l.call("staged_launcher_update")["ok"], kNewer);
        if (v == NewVersion::Confirms) {
            // As with the folder layout, success ends the process without an answer, so the test
            // waits for the exit.
            l.sh->send({{"id", 99}, {"cmd", "install_launcher_update"}, {"args", json::object()}});
            EXPECT_EQ(l.sh->wait_exit(40s), 0) << l.sh->stderr_text();
            EXPECT_EQ(read_text(l.home.root() / "started-as"), staged.string());
            // The new version read the image while starting and still found the old content, so
            // the swap came later.
            EXPECT_EQ(read_text(l.home.root() / "image-at-start"), "old image");
            EXPECT_EQ(read_text(image), file);
            EXPECT_EQ(read_text(image.string() + ".cv-old"), "old image");
            // The staged file has become the image, so nothing is left under its old name.
            EXPECT_FALSE(fs::exists(staged));
            EXPECT_FALSE(fs::exists(image.parent_path() / "Corvesta.cv-boot-ok"));
            continue;
        }
        json r = l.call("install_launcher_update");
        EXPECT_EQ(r["err"],
                  v == NewVersion::Quits
                      ? "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию"
                      : "Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию");
        EXPECT_EQ(read_text(image), "old image");
        // A backup here would mean the swap had begun before the new version confirmed.
        EXPECT_FALSE(fs::exists(image.string() + ".cv-old"));
        EXPECT_EQ(read_text(staged), file);  // stays for a later try
        EXPECT_TRUE(l.saw_desktop("reclaim_single_instance"));
        // The lock went with the failed installation: a second try runs the whole way again.
        EXPECT_EQ(l.call("install_launcher_update")["err"], r["err"]);
        EXPECT_EQ(l.sh->finish(), 0);
    }
}
