/*
 * Follows a runtime from a build's signed manifest to the JVM properties that start it.
 * await_uihost_runtime checks the signature, takes the folder's lock, downloads and unpacks the
 * archive, and reports progress through callbacks; on failure the player stays with the previous
 * menu and a report is sent. The first tests call the helpers for progress, status, memory and
 * disk space directly. The ChannelTest cases run the whole path against a loopback server that can
 * hold back, refuse or alter the archive. Preparation is shared through a registry in AppState, so
 * the tests also count how often it started.
 */
#include "commands/menu_engine/channel.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "commands/menu_engine/cache.hpp"
#include "commands/menu_engine/state_records.hpp"
#include "commands/menu_engine/trust.hpp"
#include "core/backend.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"
#include "support/uihost_packages.hpp"

namespace corvesta::menu_engine {
namespace {

using test::Package;

// The first call is passed on, later ones when the whole percent changes. Of 1000 bytes, 5 and 9
// are both 0 %, so 9 is dropped, while 10 is 1 % and 1000 is 100 %.
TEST(UihostOutcome, PercentProgressSendsWholePercentChanges) {
    std::vector<std::pair<uint64_t, uint64_t>> got;
    PercentProgress p([&](const UihostProgress& e) { got.emplace_back(*e.done, *e.total); });
    for (uint64_t d : {5, 9, 10, 1000}) p(d, 1000);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 1000}, {10, 1000}, {1000, 1000}}));
    // Both progress objects write to got, so the first results have to go before the second run.
    got.clear();
    PercentProgress unknown([&](const UihostProgress& e) { got.emplace_back(*e.done, *e.total); });
    // With a total of 0 there is no percentage to compute, so the first event goes out and the
    // later ones are held back.
    for (uint64_t d : {0, 10, 20}) unknown(d, 0);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
}

TEST(UihostOutcome, StatusRecordsAndFallback) {
    EXPECT_EQ(uihost_progress_json(*uihost_status_of(UihostOutcome{{}, {}, {}, {}, {}, true})).dump(),
              R"({"phase":"ready","done":null,"total":null,"code":null,"why":null})");
    // An outcome with neither ready nor a code gives no status at all, which lets a launch without
    // the new menu stay silent.
    EXPECT_FALSE(uihost_status_of(UihostOutcome{}));
    UihostOutcome busy;
    // not_ready is shown as a download still running, not as a failure.
    busy.code = "not_ready";
    EXPECT_EQ(uihost_status_of(busy)->phase, "download");

    std::vector<UihostFailureReport> reports;
    UihostDeps deps;
    deps.report = [&](const UihostFailureReport& r) { reports.push_back(r); };
    // The blank token must reach the report as no token. The short code becomes
    // UIHOST_BAD_SIGNATURE in the report, the message wraps the reason in a sentence for the
    // player, and detail keeps the bare reason, which the status later sends as why.
    auto o =
        uihost_fallback(deps, "  ", "srv", "bad_signature", "подпись манифеста не сходится с ключом выпуска");
    EXPECT_FALSE(o.ready);
    EXPECT_EQ(o.code, "bad_signature");
    EXPECT_EQ(o.message,
              "Новое меню не загрузилось (подпись манифеста не сходится с ключом выпуска), играем в прежнем");
    EXPECT_EQ(o.detail, "подпись манифеста не сходится с ключом выпуска");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, "UIHOST_BAD_SIGNATURE");
    EXPECT_EQ(reports[0].stage, "INSTALL");
    EXPECT_EQ(reports[0].phase, "uihost");
    EXPECT_EQ(reports[0].server_slug, "srv");
    EXPECT_EQ(reports[0].token, std::nullopt);
    uihost_fallback(deps, "tok", "srv", "no_space", "x");
    EXPECT_EQ(reports[1].token, "tok");
    EXPECT_EQ(
        uihost_progress_json(*uihost_status_of(o)).dump(),
        R"({"phase":"failed","done":null,"total":null,"code":"bad_signature","why":"подпись манифеста не сходится с ключом выпуска"})");
}

// The warning depends on the difference between the machine's memory and the game's share: 5569 -
// 4096 = 1473 MB still warns, 1474 MB does not. A machine size of 0 means unknown and gives no
// warning.
TEST(UihostOutcome, MemoryWarningAndSystemName) {
    EXPECT_EQ(
        memory_warning(8192, 8192),
        "Новому меню нужно ещё до 450 МБ памяти, а после игры остаётся 0 МБ — меню может не подняться, игра "
        "останется в прежнем меню");
    EXPECT_FALSE(memory_warning(16000, 4096));
    EXPECT_TRUE(memory_warning(4096 + 1473, 4096));
    EXPECT_FALSE(memory_warning(4096 + 1474, 4096));
    EXPECT_FALSE(memory_warning(0, 4096));
    // An empty value is passed over and the search goes on, but the 65-character value below ends
    // it with unknown, although a usable line follows. Double quotes and a carriage return are
    // stripped, single quotes stay, and the key must start its line.
    EXPECT_EQ(os_build_name_from("PRETTY_NAME=\"\"\nPRETTY_NAME=\"Debian\"\n"), "Debian");
    EXPECT_EQ(os_build_name_from("PRETTY_NAME='Debian'\r\n"), "'Debian'");
    EXPECT_EQ(os_build_name_from(" PRETTY_NAME=X\n"), "unknown");
    EXPECT_EQ(os_build_name_from("PRETTY_NAME=" + std::string(65, 'a') + "\nPRETTY_NAME=ok\n"), "unknown");
    EXPECT_EQ(os_build_name_from("NAME=x\n"), "unknown");

    // A small copy of the machine's files makes the result independent of the computer running the
    // test.
    char tmpl[] = "/tmp/uihost-machine-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "etc");
    fs::create_directories(root / "proc");
    std::ofstream(root / "etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    // 8388608 kB / 1024 = 8192 MB, the same as the game's share passed below, so 0 MB remain and
    // the message must carry the warning.
    std::ofstream(root / "proc/meminfo") << "MemTotal:        8388608 kB\nMemFree: 1 kB\n";
    auto o = uihost_jvm_properties("120.1", "/c/rt", "linux-x64", 8192, MachineFacts{root});
    EXPECT_TRUE(o.ready);
    EXPECT_EQ(o.cef, "120.1");
    // The order is part of the check: other tests read the directory at index 0, the system at 1
    // and the build name at 3.
    EXPECT_EQ(o.jvm_properties,
              (std::vector<std::string>{"-Dcvcore.uihost.dir=/c/rt", "-Dcvcore.uihost.os=linux-x64",
                                        "-Dcvcore.cpu.arch=x64",
                                        "-Dcvcore.os.build=Debian GNU/Linux 12 (bookworm)"}));
    EXPECT_TRUE(o.message->find("остаётся 0 МБ") != std::string::npos);
    // Without the files the outcome still holds all its properties, with unknown as the build
    // name.
    fs::remove_all(root);
    EXPECT_EQ(uihost_jvm_properties("c", "/r", "linux-x64", 1, MachineFacts{root}).jvm_properties[3],
              "-Dcvcore.os.build=unknown");
}

// The longest mount point above the folder decides, after leaving out tmpfs, mounts under /run
// other than /run/media, and mounts of size zero.
TEST(UihostSpace, MountTableRule) {
    const std::string table =
        "/dev/sda1 / ext4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sdb1 /home ext4 rw 0 0\n"
        "/dev/sdc1 /home/with\\040space xfs rw 0 0\n"
        "proc /proc proc rw 0 0\n"
        "/dev/sdd1 /run/user ext4 rw 0 0\n"
        "/dev/sde1 /run/media/usb vfat rw 0 0\n"
        "sunrpc /srv rpc_pipefs rw 0 0\n"
        "/dev/zero /empty ext4 rw 0 0\n";
    auto mounts = parse_mount_table(table);
    // Parsing keeps all nine lines; unsuitable mounts are dropped later, when a folder is judged.
    ASSERT_EQ(mounts.size(), 9u);
    // The table writes a space as the octal escape \040, which has to be decoded before the mount
    // point can match a real path.
    EXPECT_EQ(mounts[3].mount_point, "/home/with space");
    // The pairs are total and available space. /tmp and /run/user have 1 byte available, so
    // choosing either by mistake would fail the 500-byte cases. /home/with space has 40 and its
    // parent /home 100, so refusing 41 proves that the longer match wins.
    std::map<std::string, MountSpace> space{{"/", {1000, 500}},       {"/tmp", {1000, 1}},
                                            {"/home", {1000, 100}},   {"/home/with space", {1000, 40}},
                                            {"/run/user", {1000, 1}}, {"/run/media/usb", {1000, 7}},
                                            {"/empty", {0, 0}}};
    MountStat stat = [&](const std::string& mp) -> std::optional<MountSpace> {
        // A mount that cannot be queried gives no value, as /proc and /srv do here.
        auto it = space.find(mp);
        if (it == space.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        std::string folder;
        uint64_t needed;
        bool enough;
    } cases[] = {
        {"/tmp/x/cache", 500, true},                                   // tmpfs is left out: "/" decides
        {"/tmp/x/cache", 501, false},   {"/home/u/cache", 100, true},  // equal is enough
        {"/home/u/cache", 101, false},  {"/home/with space/c", 41, false},
        {"/homework/c", 501, false},                              // whole components: "/" decides
        {"/run/user/1/c", 500, true},                             // /run is left out
        {"/run/media/usb/c", 8, false}, {"/empty/c", 500, true},  // a zero-sized mount is left out
    };
    for (const auto& c : cases)
        EXPECT_EQ(enough_space(c.folder, c.needed, mounts, stat), c.enough) << c.folder << " " << c.needed;
    // With no mount to judge by, the answer is yes even for the largest size: a missing mount
    // table must not block the installation.
    EXPECT_TRUE(enough_space("/x", UINT64_MAX, {}, stat));
}

// ---- Preparation and readiness wait, against a loopback CDN ----

struct Recorder {
    // Guards the three lists, because a preparation may call back from its own thread and can
    // outlive the wait that started it.
    std::mutex m;
    std::vector<UihostProgress> events;
    std::vector<std::string> logs;
    std::vector<UihostFailureReport> reports;
    // Returns a copy made under the lock, so a caller can compare it without holding the mutex.
    std::vector<std::string> phases() {
        std::lock_guard lk(m);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.phase);
        return out;
    }
};

// Fixture with one signed package, one server playing two origins, and an empty cache. Tests steer
// the server through gate_open, first_origin_down and served; hits counts the requests that
// reached it.
class ChannelTest : public ::testing::Test {
  protected:
    ChannelTest() : rec(std::make_shared<Recorder>()) {
        char tmpl[] = "/tmp/uihost-chan-XXXXXX";
        root = ::mkdtemp(tmpl);
        cache = root / "cache" / "uihost";
        // The manifest describes this archive, so the archive is built first and both stay
        // unchanged. Tests that need wrong bytes alter served, and the manifest then no longer
        // matches what arrives.
        archive = pkg.archive();
        manifest = pkg.manifest(archive).dump();
        served = archive;
        // The letters a and b in the path act as two origins, so switching to a mirror needs no
        // second server.
        srv.server().Get(R"(/(a|b)/uihost\.tar\.gz)",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             // Counted before the gate, so a test can wait until a request has
                             // arrived while its answer is still held back.
                             ++hits;
                             {
                                 std::unique_lock lk(gate_m);
                                 gate_cv.wait(lk, [&] { return gate_open; });
                             }
                             if (req.matches[1] == "a" && first_origin_down) {
                                 res.status = 503;
                                 return;
                             }
                             // Handlers run on server threads while tests may change served, so
                             // both sides take this mutex.
                             std::lock_guard lk(served_m);
                             res.set_content(served, "application/octet-stream");
                         });
        srv.start();
    }
    ~ChannelTest() override {
        // A handler may still be waiting at the gate if a test ended early; stopping the server
        // would then wait for it forever.
        open_gate();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void open_gate() {
        {
            std::lock_guard lk(gate_m);
            gate_open = true;
        }
        gate_cv.notify_all();
    }
    // An empty sig means a correct one made with the fixture's key. It is computed over the
    // manifest text itself, while the entry carries that text in base64.
    UihostBuild build(std::string sig = "") {
        // The mode on and the feature uihost_channel are both needed; NoNewMenuMeansNothing
        // removes them one at a time.
        UihostBuild b{"srv", "on", {"uihost_channel"}, UihostBundleInfo{}};
        b.uihost_bundle->per_os["linux-x64"] =
            UihostEntry{srv.url() + "/a/uihost.tar.gz", sig.empty() ? key.sign_b64(manifest) : sig,
                        test::base64(manifest), std::nullopt};
        return b;
    }
    UihostDeps deps() {
        UihostDeps d;
        d.release_key_hex = key.public_hex();
        // The callbacks share ownership of the recorder, so a late call still has a valid target
        // after the test body has ended.
        auto r = rec;
        d.log = [r](std::string_view, std::string_view m) {
            std::lock_guard lk(r->m);
            r->logs.emplace_back(m);
        };
        d.progress = [r](const UihostProgress& p) {
            std::lock_guard lk(r->m);
            r->events.push_back(p);
        };
        d.report = [r](const UihostFailureReport& f) {
            std::lock_guard lk(r->m);
            r->reports.push_back(f);
        };
        // The address is its own sole mirror here, so a failing origin has no way out unless a
        // test supplies a longer list.
        d.mirrors = [](const std::string& u) { return std::vector<std::string>{u}; };
        d.download_client = [this] { return make_client(st, ClientKind::Download); };
        // A short lock wait keeps the test with a foreign lock from taking long.
        d.timings.lock = std::chrono::milliseconds(300);
        return d;
    }
    UihostOutcome await(const UihostBuild& b, const UihostDeps& d) {
        return await_uihost_runtime(st, "tok", cache, d, b, 0);
    }
    // Named after the hash of the intended archive, not of served, so the path stays right when a
    // test corrupts the delivered bytes.
    fs::path runtime_folder() const { return cache / test::sha256_hex(archive); }

    test::SigningKey key;
    Package pkg;
    std::string archive, manifest;
    fs::path root, cache;
    std::shared_ptr<Recorder> rec;
    AppState st;
    std::atomic<int> hits{0};
    // Set by tests and read by the handler on a server thread, hence atomic.
    std::atomic<bool> first_origin_down{false};
    std::mutex served_m;
    std::string served;
    std::mutex gate_m;
    std::condition_variable gate_cv;
    bool gate_open = true;
    test::LoopbackServer srv;  // last: stopped before the state its handler uses
};

// A first launch downloads and unpacks; the second finds the runtime ready and asks the server for
// nothing.
TEST_F(ChannelTest, PreparesOnceThenReusesTheTrustedRuntime) {
    auto o = await(build(), deps());
    ASSERT_TRUE(o.ready) << o.detail.value_or("");
    const fs::path rt = runtime_folder() / "uihost-rt";
    EXPECT_EQ(o.jvm_properties[0], "-Dcvcore.uihost.dir=" + rt.string());
    EXPECT_EQ(o.jvm_properties[1], "-Dcvcore.uihost.os=linux-x64");
    EXPECT_EQ(o.cef, "120.1.0");
    EXPECT_EQ(hits.load(), 1);
    auto phases = rec->phases();
    ASSERT_GE(phases.size(), 5u);
    EXPECT_EQ(phases.front(), "download");
    // The opening download event gives the total but no done count, so a listener can show the
    // size before the first bytes arrive.
    EXPECT_FALSE(rec->events.front().done.has_value());
    EXPECT_EQ(rec->events.front().total, archive.size());
    EXPECT_EQ(rec->events[1].done.has_value(), true);
    EXPECT_EQ(std::vector<std::string>(phases.end() - 3, phases.end()),
              (std::vector<std::string>{"unpack", "ready", "ready"}));
    // The archive is deleted once unpacked, while .cv-trust.json stays in the folder beside
    // uihost-rt.
    EXPECT_FALSE(fs::exists(runtime_folder() / pkg.archive_name));
    EXPECT_TRUE(fs::exists(runtime_folder() / ".cv-trust.json"));
    EXPECT_EQ(read_keep_state(cache)->current, test::sha256_hex(archive));
    // The lock lies beside the runtime folder, not in it, so replacing the folder leaves the lock
    // file alone.
    EXPECT_TRUE(fs::exists(cache / (test::sha256_hex(archive) + ".lock")));
    EXPECT_TRUE(rec->reports.empty());
    EXPECT_EQ(rec->logs.front(),
              fmt::format("Рантайм нового меню: качаем uihost-linux.tar.gz ({} КБ)", archive.size() / 1024));

    // The next launch takes the fast path: no download, no new preparation.
    auto again = await(build(), deps());
    EXPECT_TRUE(again.ready);
    EXPECT_EQ(hits.load(), 1);
    // The fast path is visible here: the number of started preparations stays at 1 after two
    // launches.
    EXPECT_EQ(st.get<UihostPrepareRegistry>().shared->started, 1u);
    EXPECT_EQ(rec->phases().back(), "ready");
}

TEST_F(ChannelTest, TwoCallersShareOnePreparation) {
    {
        std::lock_guard lk(gate_m);
        // With the gate closed the first preparation cannot finish, so the second caller can
        // arrive while it is still running.
        gate_open = false;
    }
    UihostOutcome a, b;
    std::thread ta([&] { a = await(build(), deps()); });
    while (st.get<UihostPrepareRegistry>().shared->started == 0) std::this_thread::yield();
    // Started after the first preparation is registered, so this caller meets an existing one
    // instead of racing to create it.
    std::thread tb([&] { b = await(build(), deps()); });
    while (hits.load() == 0) std::this_thread::yield();
    open_gate();
    // Both threads must have ended before a and b are read, since they write them.
    ta.join();
    tb.join();
    EXPECT_TRUE(a.ready);
    EXPECT_TRUE(b.ready);
    EXPECT_EQ(a.jvm_properties, b.jvm_properties);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(st.get<UihostPrepareRegistry>().shared->started, 1u);
}

TEST_F(ChannelTest, RefusedSignatureFallsBackWithReport) {
    // A well-formed signature over the same manifest, made with a different key, so nothing but
    // the key is wrong.
    std::string other_sig = test::SigningKey().sign_b64(manifest);
    auto o = await(build(other_sig), deps());
    EXPECT_FALSE(o.ready);
    EXPECT_EQ(o.code, "bad_signature");
    EXPECT_EQ(o.message,
              "Новое меню не загрузилось (подпись манифеста не сходится с ключом выпуска), играем в прежнем");
    ASSERT_EQ(rec->reports.size(), 1u);
    EXPECT_EQ(rec->reports[0].code, "UIHOST_BAD_SIGNATURE");
    EXPECT_EQ(rec->reports[0].token, "tok");
    EXPECT_EQ(rec->phases(), std::vector<std::string>{"failed"});
    // The signature is checked before anything else happens: no request was sent and not even the
    // cache folder was created.
    EXPECT_EQ(hits.load(), 0);
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(ChannelTest, DownloadFailuresAndMirrors) {
    // Origin a answers 503 from here to the end of the test, so the later success has to come from
    // b.
    first_origin_down = true;
    auto o = await(build(), deps());
    EXPECT_EQ(o.code, "download_failed");
    EXPECT_EQ(o.detail, "network: архив рантайма не скачался: 503 Service Unavailable");
    EXPECT_EQ(rec->reports.at(0).code, "UIHOST_DOWNLOAD_FAILED");

    // A network error moves on to the next origin.
    auto d = deps();
    d.mirrors = [this](const std::string&) {
        return std::vector<std::string>{srv.url() + "/a/uihost.tar.gz", srv.url() + "/b/uihost.tar.gz"};
    };
    // The earlier failure is not remembered: a new call starts a new preparation.
    auto ok = await(build(), d);
    EXPECT_TRUE(ok.ready) << ok.detail.value_or("");
}

TEST_F(ChannelTest, WrongBytesAreNotUnpacked) {
    {
        std::lock_guard lk(served_m);
        // Flips one bit and keeps the length, so a size check would pass and the hash has to catch
        // it.
        served[served.size() / 2] ^= 0x20;
    }
    auto o = await(build(), deps());
    EXPECT_EQ(o.code, "download_failed");
    EXPECT_EQ(o.detail, "hash_mismatch: sha256 архива не сходится с манифестом");
    EXPECT_FALSE(fs::exists(runtime_folder() / "uihost-rt"));
    // The partial file is removed too, so the next attempt cannot continue from wrong bytes.
    EXPECT_FALSE(fs::exists(runtime_folder() / (pkg.archive_name + ".part")));
}

TEST_F(ChannelTest, LockHeldByAnotherProcess) {
    fs::create_directories(cache);
    // The file name must be the archive's hash plus .lock, the one the preparation will ask for.
    test::OtherProcessLock held((cache / (test::sha256_hex(archive) + ".lock")).string());
    auto o = await(build(), deps());
    EXPECT_EQ(o.code, "not_ready");
    EXPECT_EQ(o.message, "каталог рантайма занят");
    EXPECT_EQ(o.detail, "каталог рантайма занят");
    // A busy folder is no failure: the other process is expected to finish, so the player gets a
    // message but no report is sent.
    EXPECT_TRUE(rec->reports.empty());
    EXPECT_EQ(rec->phases(), (std::vector<std::string>{"download", "download"}));
    EXPECT_EQ(rec->logs,
              std::vector<std::string>{"Рантайм распаковывает другой запуск — играем в прежнем меню"});
    // The lock comes before the download, so losing it costs no traffic.
    EXPECT_EQ(hits.load(), 0);
}

TEST_F(ChannelTest, NoNewMenuMeansNothing) {
    for (auto change : std::vector<std::function<void(UihostBuild&)>>{
             [](UihostBuild& b) { b.b1_mode.reset(); }, [](UihostBuild& b) { b.b1_mode = "off"; },
             [](UihostBuild& b) { b.launcher_features.clear(); }}) {
        // A fresh build for each change, so that every condition is shown to be enough by itself.
        UihostBuild b = build();
        change(b);
        auto o = await(b, deps());
        EXPECT_FALSE(o.ready);
        // Neither ready nor a code: the feature is absent, which is different from having failed.
        EXPECT_FALSE(o.code);
        EXPECT_TRUE(o.jvm_properties.empty());
    }
    EXPECT_TRUE(rec->events.empty());
}

TEST_F(ChannelTest, CancelEndsTheWaitNotThePreparation) {
    {
        std::lock_guard lk(gate_m);
        gate_open = false;
    }
    std::atomic<bool> cancel{false};
    auto d = deps();
    // The wait asks this callback while it is blocked, so changing cancel from the test thread is
    // enough to end it.
    d.cancelled = [&] { return cancel.load(); };
    UihostOutcome o;
    std::thread t([&] { o = await(build(), d); });
    while (hits.load() == 0) std::this_thread::yield();
    // Set once the request is waiting at the gate. The join below can return only if the wait ends
    // while the download is still held.
    cancel = true;
    t.join();
    EXPECT_EQ(o.code, "cancelled");
    EXPECT_EQ(o.message, "Подготовка нового меню отменена");
    open_gate();
    // The preparation goes on; the next wait joins it or finds the runtime ready.
    auto next = await(build(), deps());
    EXPECT_TRUE(next.ready);
    // Still one request: the cancelled caller's download served the next one.
    EXPECT_EQ(hits.load(), 1);
}

TEST_F(ChannelTest, BrokenRuntimeIsReinstalled) {
    ASSERT_TRUE(await(build(), deps()).ready);
    const fs::path data = runtime_folder() / "uihost-rt" / "res" / "a.dat";
    // "broken" and the expected "data a" are both 6 bytes, so the size agrees and only the hash
    // reveals the change. The 6 in the log text below is that size.
    std::ofstream(data, std::ios::trunc) << "broken";
    auto o = await(build(), deps());
    EXPECT_TRUE(o.ready) << o.detail.value_or("");
    // One damaged file leads to a complete new download, not to a repair of that file.
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(test::read_text(data), "data a");
    bool logged = false;
    for (const auto& l : rec->logs)
        logged |= l.starts_with(
                      "Кэш рантайма не годен (res/a.dat: размер или sha256 не сходятся с манифестом (6, ") &&
                  l.ends_with(" — переустанавливаем");
    EXPECT_TRUE(logged);
}

// Links planted where the runtime folder or its root belongs are removed as links: nothing in
// their targets is verified against, downloaded into or deleted.
TEST_F(ChannelTest, PlantedLinksAreRemovedNotWalked) {
    // The outside tree imitates a runtime folder, trust record included, so code that followed the
    // link would find plausible files to check, overwrite or delete.
    const fs::path outside = root / "outside";
    fs::create_directories(outside / "uihost-rt" / "res");
    std::ofstream(outside / "uihost-rt" / "res" / "a.dat") << "not ours";
    std::ofstream(outside / ".cv-trust.json") << "{}";
    fs::create_directories(cache);
    // The first link replaces the entire runtime folder, under the exact name the preparation will
    // use.
    fs::create_directory_symlink(outside, runtime_folder());
    auto o = await(build(), deps());
    EXPECT_TRUE(o.ready) << o.detail.value_or("");
    EXPECT_FALSE(fs::is_symlink(runtime_folder()));
    EXPECT_EQ(test::read_text(runtime_folder() / "uihost-rt" / "res" / "a.dat"), "data a");
    EXPECT_EQ(test::read_text(outside / "uihost-rt" / "res" / "a.dat"), "not ours");
    EXPECT_EQ(test::read_text(outside / ".cv-trust.json"), "{}");

    // The folder is ours now, but its root is swapped for a link to the outside tree.
    fs::remove_all(runtime_folder() / "uihost-rt");
    fs::create_directory_symlink(outside / "uihost-rt", runtime_folder() / "uihost-rt");
    auto again = await(build(), deps());
    EXPECT_TRUE(again.ready) << again.detail.value_or("");
    EXPECT_FALSE(fs::is_symlink(runtime_folder() / "uihost-rt"));
    EXPECT_EQ(test::read_text(runtime_folder() / "uihost-rt" / "res" / "a.dat"), "data a");
    EXPECT_EQ(test::read_text(outside / "uihost-rt" / "res" / "a.dat"), "not ours");
    // Two downloads, one per planted link: neither link was accepted as a ready runtime.
    EXPECT_EQ(hits.load(), 2);
}

TEST_F(ChannelTest, BackgroundChannelLogsReadiness) {
    // start_uihost_channel is given no cache folder and works below the data directory, so that
    // has to point at a temporary home first.
    test::TempHome home;
    home.apply_to_process();
    auto d = deps();
    std::atomic<bool> done{false};
    auto r = rec;
    // Still records the log, but also raises done at the final line, since the call below returns
    // no outcome to wait for.
    d.log = [r, &done](std::string_view, std::string_view m) {
        std::lock_guard lk(r->m);
        r->logs.emplace_back(m);
        if (m == "Рантайм нового меню готов") done = true;
    };
    start_uihost_channel(st, build(), d);
    while (!done.load()) std::this_thread::yield();
    // The keep record must be on disk by the time readiness is logged; a clean-up started at that
    // moment would otherwise not know the new runtime.
    EXPECT_TRUE(fs::exists(home.data_dir() / "cache" / "uihost" / ".keep.json"));
}

// The key belongs to an AppState, not to the process: changing it in state leaves other with the
// built-in key.
TEST(UihostReleaseKeyRecord, EachStateHasItsOwnKeyAndReadersKeepTheirCopy) {
    AppState state, other;
    EXPECT_EQ(uihost_release_key(state), built_in_release_key_hex());
    EXPECT_EQ(UihostDeps{}.release_key_hex, built_in_release_key_hex());
    // Taken before the change and compared after it, to show that a value already read does not
    // change under its reader.
    std::string before = uihost_release_key(state);
    set_uihost_release_key(state, std::string(64, 'a'));
    EXPECT_EQ(before, built_in_release_key_hex());
    EXPECT_EQ(uihost_release_key(state), std::string(64, 'a'));
    EXPECT_EQ(uihost_release_key(other), built_in_release_key_hex());
}

}  // namespace
}  // namespace corvesta::menu_engine
