// The start and the install stretch of a launch, driven on the core directly against loopback
// fakes of the backend and the CDN, into a real game folder.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/game/actions.hpp"
#include "commands/game/state_records.hpp"
#include "commands/install/applied_manifest.hpp"
#include "commands/launch/install_stretch.hpp"
#include "core/command_context.hpp"
#include "core/launch_state.hpp"
#include "core/shared_state.hpp"
#include "fakenet/fakenet.hpp"
#include "platform/crypto.hpp"
#include "support/busy_lock.hpp"
#include "support/launch_request.hpp"
#include "support/quiet_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::read_text;
using corvesta::test::RecordingSink;
using corvesta::test::TempHome;
using corvesta::test::write_text;
using namespace std::chrono_literals;

namespace {

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The archive is built in memory in 1 << 20 bytes, 1048576, so the entries together with the
    // zip headers have to fit in that.
    std::vector<char> buf(1 << 20);
    size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& [name, content] : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size has to be known before the header is written, because libarchive takes the
        // entry's data against it.
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        // Header first, then the data that belongs to it. The entry object is needed only up to
        // here and is freed for each file.
        archive_write_header(a, e);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory and brings used up to date, so the string can be
    // made only after this.
    archive_write_close(a);
    archive_write_free(a);
    // Built with an explicit length: zip bytes contain zeros, and the rest of the buffer is not
    // part of the archive.
    return std::string(buf.data(), used);
}

// The backend and the CDN of one build, on loopback.
struct Network {
    // add puts bytes on the CDN and an entry in the list; publish hands the backend a copy of the
    // list as it stands. Changes made to files afterwards reach a launch only through another
    // publish.
    fakenet::Server api;
    fakenet::Cdn cdn;
    // Starts as an empty array, so a build published without files has "files": [] and not null.
    json files = json::array();

    std::string add(const std::string& path, const std::string& bytes, json extra = json::object()) {
        std::string sha = cdn.add_blob(bytes);
        json e = {{"path", path},
                  {"sha256Hex", sha},
                  {"sizeBytes", bytes.size()},
                  {"url", cdn.origin() + fakenet::Cdn::blob_path(sha)},
                  {"scope", "client"}};
        // Extra keys are added to the entry or replace the defaults. For example, {"scope",
        // "SERVER"} overrides "client", while os and playerKeys are new.
        e.update(extra);
        files.push_back(e);
        return sha;
    }
    // The version changes only the label. The build id and the manifest path stay the same for
    // every slug, so two published slugs share one file list.
    void publish(const std::string& version, const std::string& slug = "alpha") {
        api.reply("GET", "/api/v2/launcher/build/" + slug,
                  fakenet::Reply::json({{"buildId", 7},
                                        {"slug", slug},
                                        {"versionLabel", version},
                                        {"mcVersion", "1.20.1"},
                                        {"loader", "forge"},
                                        {"loaderVersion", "47.2.0"},
                                        {"javaMajor", 17},
                                        {"versionJson", json::object()},
                                        {"jreBundle", {{"perOs", json::object()}}},
                                        {"manifestUrl", "/api/v2/launcher/manifest/7"}}));
        api.reply("GET", "/api/v2/launcher/manifest/7",
                  fakenet::Reply::json({{"buildId", 7}, {"files", files}}));
    }
};

// A launcher core on a temporary home, pointed at the given Network. The Network has to outlive
// it, so the tests declare it first.
struct Launcher {
    TempHome home;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    AppState state;
    RecordingSink events;
    test::QuietDesktop desktop;
    CommandContext ctx{state, events, desktop};
    // These two paths are fixed to alpha. Changing slug later affects the requests but not inst
    // and game.
    fs::path inst = home.data_dir() / "instances" / "alpha";
    fs::path game = inst / ".minecraft";

    explicit Launcher(const Network& net) {
        // The former values are saved before the home and the backend address replace them, so the
        // destructor can give the process its own environment back.
        for (const char* k : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                              "CORVESTA_LAUNCHER_BACKEND_URL"}) {
            const char* v = getenv(k);
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        home.apply_to_process();
        ::setenv("CORVESTA_LAUNCHER_BACKEND_URL", net.api.origin().c_str(), 1);
    }
    ~Launcher() {
        for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }

    std::string slug = "alpha";

    LaunchRequest request() const { return test::launch_request(slug); }
    LaunchExpected<InstallOutcome> install() {
        auto req = request();
        // The run is a local, so it is released on every way out of this function, and the next
        // install can start.
        auto run = begin_launch(ctx, req);
        if (!run) return std::unexpected(run.error());
        return run_install_stretch(ctx, req, **run);
    }
    // Events are collected over the life of the Launcher, so after a second install the lines of
    // the first are still among these.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        for (const auto& p : events.named("launcher://log")) out.push_back(p["msg"].get<std::string>());
        return out;
    }
    // Compares whole lines, so a message with extra words around the expected text does not count.
    bool logged(const std::string& line) {
        auto lines = log_lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

}  // namespace

TEST(LaunchInstall, InstallsThenKeepsPlayerFilesOnUpdate) {
    Network net;
    std::string a = net.add("mods/a.jar", "mod a");
    net.add("mods/b.jar", "mod b");
    // playerKeys names the setting that belongs to the player. The second install below checks it
    // is kept while the rest of the file is updated.
    net.add("config/client.toml", "[video]\nfov = 70\n", {{"playerKeys", {"video.fov"}}});
    net.add("options.txt", "lang:ru_ru\n");
    std::string pack = net.add("resourcepacks/old.zip", "old pack");
    // This entry and the next differ in the platform they name, and only the linux-x64 one should
    // be placed.
    net.add("libraries/natives-linux.jar", zip_of({{"liblwjgl.so", "so"}}), {{"os", {"linux-x64"}}});
    net.add("libraries/natives-win.jar", "win", {{"os", {"win-x64"}}});
    // The scope is written in capitals here, unlike the default "client", and the file still has
    // to be left out.
    net.add("mods/server.jar", "server", {{"scope", "SERVER"}});
    net.publish("1");
    Launcher l(net);

    auto first = l.install();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->game_dir, l.game);
    EXPECT_EQ(first->build.platform_key(), "linux-x64");
    EXPECT_EQ(first->build.runtime().build_id, 7);
    EXPECT_EQ(first->build.files().size(), 6u);  // this platform's: no natives-win.jar, no server.jar
    EXPECT_FALSE(first->menu_engine_undelivered);
    EXPECT_EQ(read_text(l.game / "mods/a.jar"), "mod a");
    EXPECT_EQ(read_text(l.game / "options.txt"), "lang:ru_ru\n");
    EXPECT_TRUE(fs::exists(l.game / "libraries/natives-linux.jar"));
    EXPECT_FALSE(fs::exists(l.game / "libraries/natives-win.jar"));
    EXPECT_FALSE(fs::exists(l.game / "mods/server.jar"));
    auto record = install::read_applied_manifest_at(l.inst / ".corvesta-applied.json");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, 1u);
    EXPECT_EQ(record->files.size(), 6u);
    EXPECT_EQ(record->files.at("mods/a.jar"), a);
    // The record on disk has to be exactly the text made from its own files, so its layout is
    // checked as well as its content.
    EXPECT_EQ(read_text(l.inst / ".corvesta-applied.json"), install::applied_manifest_text(record->files));
    // The log counts the manifest as received, 8 files, before the two that do not belong to this
    // platform or side are left out.
    for (const char* line : {"Старт: alpha (версия 1)", "Сборка #7 · версия 1 (Java 17)",
                             "Манифест получен: 8 файлов", "Скачивание завершено"})
        EXPECT_TRUE(l.logged(line)) << line;
    EXPECT_TRUE(l.logged("Инстанс: " + l.game.string()));
    EXPECT_FALSE(l.events.named("launcher://progress").empty());
    // Every exit gives the shared state back.
    EXPECT_FALSE(test::busy_lock_held(l.state));
    EXPECT_FALSE(l.state.get<LaunchCancelState>().launch_active.load());
    EXPECT_FALSE(install_run_active(l.state));

    // The player plays: changes options and the config, drops a mod of their own.
    write_text(l.game / "options.txt", "lang:en_us\n");
    write_text(l.game / "config/client.toml", "[video]\nfov = 110\n");
    // A mod that neither version of the build lists.
    write_text(l.game / "mods/extra.jar", "player's");
    // The next version drops b.jar and the old pack, and changes the config.
    Network& n2 = net;
    // n2 is the same Network under another name. Emptying the list drops the entries, while the
    // blobs already added stay on the CDN.
    n2.files = json::array();
    n2.add("mods/a.jar", "mod a");
    n2.add("mods/c.jar", "mod c");
    n2.add("config/client.toml", "[video]\nfov = 70\nvsync = true\n", {{"playerKeys", {"video.fov"}}});
    n2.add("options.txt", "lang:ru_ru\nfov:70\n");
    n2.publish("2");
    auto second = l.install();
    ASSERT_TRUE(second) << second.error().display();
    // The build's new options.txt has one more line, yet the player's file is kept whole and not
    // merged.
    EXPECT_EQ(read_text(l.game / "options.txt"), "lang:en_us\n");
    // This file is merged: fov = 110 comes from the player through playerKeys, and vsync = true
    // comes from the new version.
    EXPECT_EQ(read_text(l.game / "config/client.toml"), "[video]\nfov = 110\nvsync = true\n");
    EXPECT_EQ(read_text(l.game / "mods/c.jar"), "mod c");
    EXPECT_FALSE(fs::exists(l.game / "mods/b.jar"));
    // The player's own jar goes too: the mods folder is made to match the build.
    EXPECT_FALSE(fs::exists(l.game / "mods/extra.jar"));
    EXPECT_FALSE(fs::exists(l.game / "resourcepacks/old.zip"));
    // The three are b.jar, extra.jar and old.zip. natives-linux.jar has also left the manifest but
    // is not part of this count.
    EXPECT_EQ(second->removed, 3u);
    EXPECT_TRUE(l.logged("Синхронизация сборки: удалено 3 устаревших файлов"));
    auto after = install::read_applied_manifest_at(l.inst / ".corvesta-applied.json");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->files.contains("mods/b.jar"));
    EXPECT_FALSE(after->files.contains("resourcepacks/old.zip"));
    // The record now lists a.jar, c.jar, client.toml and options.txt.
    EXPECT_EQ(after->files.size(), 4u);
    (void)pack;
}

TEST(LaunchInstall, ModEditedInPlaceIsFetchedAgainForTheNextServer) {
    Network net;
    std::string sha = net.add("mods/shared.jar", "shared mod");
    net.publish("1");
    // Both slugs get the same manifest, so beta needs the very blob alpha has already put in the
    // cache.
    net.publish("1", "beta");
    Launcher l(net);
    auto first = l.install();
    ASSERT_TRUE(first) << first.error().display();
    // The player edits the placed mod in place, same length: the cache shares its file.
    fs::path placed = l.game / "mods/shared.jar";
    ::chmod(placed.c_str(), 0644);
    // "edited mod" and "shared mod" are both 10 bytes, so the size alone does not give the change
    // away; the hash does.
    write_text(placed, "edited mod");

    // From here on install works for beta, while l.game and placed still point into alpha.
    l.slug = "beta";
    // The capture covers this install only and ends before the assertions, so their own output is
    // not swallowed.
    testing::internal::CaptureStderr();
    auto second = l.install();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second) << second.error().display();
    // The line says what this launch does with the damaged blob: it fetches it again now.
    const std::string damaged =
        "повреждён (ожидали sha256 " + sha + ", получили " + crypto::sha256_hex("edited mod") + ") — ";
    EXPECT_NE(err.find(damaged + "он удалён, скачиваем его заново\n"), std::string::npos) << err;
    // The wording about the next launch must not appear, as the blob is fetched within this one.
    EXPECT_EQ(err.find("следующем запуске"), std::string::npos) << err;
    fs::path beta = l.home.data_dir() / "instances/beta/.minecraft/mods/shared.jar";
    EXPECT_EQ(read_text(beta), "shared mod");
    EXPECT_EQ(read_text(placed), "edited mod");  // the player's copy stays theirs
    // One request came from alpha's install and the second from beta's, after the damaged blob was
    // thrown away.
    EXPECT_EQ(net.cdn.requests_to(fakenet::Cdn::blob_path(sha)).size(), 2u);
    EXPECT_TRUE(l.logged("Файл в кэше оказался изменён — скачиваем его заново"));
}

TEST(LaunchInstall, HostileManifestAndRecordStayInside) {
    Network net;
    net.add("mods/ok.jar", "ok");
    // From instances/alpha/.minecraft the two steps up end in instances, so the file would land at
    // instances/escape.jar. The check after the launch looks there and one folder higher.
    net.add("../../escape.jar", "evil");
    net.publish("1");
    Launcher l(net);
    fs::path victim = l.home.root() / "victim.zip";
    write_text(victim, "old pack");
    fs::create_directories(l.inst);
    // A record written by someone else names a file outside the game folder.
    write_text(l.inst / ".corvesta-applied.json",
               R"({"version":1,"files":{"resourcepacks/../../../../victim.zip":")" +
                   crypto::sha256_hex("old pack") + R"("}})");
    auto r = l.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, LaunchError::Kind::Io);
    // The refusal has to name the entry at fault, so that the manifest can be corrected.
    EXPECT_NE(r.error().text.find("escape.jar"), std::string::npos) << r.error().text;
    EXPECT_FALSE(fs::exists(l.home.data_dir() / "instances" / "escape.jar"));
    EXPECT_FALSE(fs::exists(l.home.data_dir() / "escape.jar"));

    // Index 1 is the escape entry, the second one added. The backend keeps serving the old list
    // until publish is called again.
    net.files.erase(1);
    net.publish("1");
    auto ok = l.install();
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(read_text(victim), "old pack");
    // The lock has to be free after the refused launch and the successful one alike.
    EXPECT_FALSE(test::busy_lock_held(l.state));
}

TEST(LaunchInstall, FileCheckAskedForByTheGame) {
    Network net;
    net.add("mods/a.jar", "mod a");
    net.publish("1");
    Launcher l(net);
    ASSERT_TRUE(l.install());
    EXPECT_FALSE(l.logged("Проверяем файлы сборки по просьбе игры…"));  // no request, no check
    // Damaged in place with the same size: only the full check can tell.
    fs::remove(l.game / "mods/a.jar");
    // "mod X" is as long as "mod a", 5 bytes, so a comparison of sizes finds nothing wrong.
    write_text(l.game / "mods/a.jar", "mod X");
    auto& actions = l.state.get<game::GameActionState>();
    {
        // The lock lasts for this block only, so the mutex is free again when the launch starts.
        std::lock_guard lk(actions.m);
        actions.file_verify_requests["alpha"] = runtime::Clock::now();
    }
    auto r = l.install();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_text(l.game / "mods/a.jar"), "mod a");
    EXPECT_TRUE(l.logged("Проверяем файлы сборки по просьбе игры…"));
    // The build has one file, and that one is damaged, hence 1 checked and 1 to fetch.
    EXPECT_TRUE(l.logged("Проверено файлов: 1; перекачаем: 1"));
    std::lock_guard lk(actions.m);
    // The request is used up by the launch that served it, so the next launch does not repeat the
    // check.
    EXPECT_FALSE(actions.file_verify_requests.contains("alpha"));
}

TEST(LaunchInstall, UnreadableRecordFailsTheLaunch) {
    Network net;
    net.add("mods/ok.jar", "ok");
    net.publish("1");
    Launcher l(net);
    // Not valid JSON. The launch has to stop here rather than go on as if the build had never been
    // installed.
    write_text(l.inst / ".corvesta-applied.json", "{not json");
    auto r = l.install();
    ASSERT_FALSE(r);
    // Only the start of the message is fixed; the detail after it is left open.
    EXPECT_TRUE(r.error().text.starts_with("applied-манифест ")) << r.error().text;
    EXPECT_EQ(read_text(l.inst / ".corvesta-applied.json"), "{not json");  // left in place
}

TEST(LaunchInstall, RefusalsAndTheBusyLock) {
    Network net;
    net.publish("1");
    Launcher l(net);
    auto& cancel = l.state.get<LaunchCancelState>();

    l.state.get<UpdateRequired>().required = true;
    auto refused = begin_launch(l.ctx, l.request());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Сначала обновите лаунчер — запуск новых сборок закрыт до обновления");
    // The refusal comes before the launch is counted, so a refused start leaves no trace in the
    // counter.
    EXPECT_EQ(cancel.launch_counter.load(), 0u);
    l.state.get<UpdateRequired>().required = false;

    // A cancel before any launch does not reach the next one.
    request_cancel(cancel);
    // Only the start is run here, without an install, so the lock is held for as long as run
    // lives.
    auto run = begin_launch(l.ctx, l.request());
    ASSERT_TRUE(run) << run.error().display();
    EXPECT_TRUE(cancel.launch_active.load());
    EXPECT_TRUE(l.logged("Старт: alpha (версия 1)"));

    // A second launch waits while the first holds the lock, and goes on once it ends.
    std::atomic<bool> second_ok{false};
    std::thread second([&] {
        // r is local to the thread's function, so the second run also ends, and gives back the
        // lock, before join returns.
        auto r = begin_launch(l.ctx, l.request());
        second_ok = r.has_value();
    });
    while (cancel.launch_counter.load() < 2) std::this_thread::sleep_for(5ms);
    // Reached only once the counter shows 2, which means the second launch has begun while the
    // first still holds the lock. Releasing earlier could let the second start without ever
    // waiting.
    run->reset();
    second.join();
    EXPECT_TRUE(second_ok.load());
    EXPECT_FALSE(test::busy_lock_held(l.state));
    EXPECT_FALSE(cancel.launch_active.load());

    // One that never gets the lock gives up with the busy text (after a wait shortened here).
    l.state.get<LaunchActivity>().busy_wait = 300ms;
    // Held to the end of the test, so the launch below can only run out of time. Declared after l,
    // it is released before the state that owns the mutex is destroyed.
    std::unique_lock held(launch_busy_lock(l.state));
    auto busy = begin_launch(l.ctx, l.request());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().text,
              "Уже идёт другая установка или запуск — прервите её или дождитесь завершения");
}
