#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/download.hpp"
#include "commands/install/placement.hpp"
#include "core/data_dir.hpp"
#include "platform/crypto.hpp"
#include "support/checked_build.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::read_text;
using corvesta::test::run_unprivileged;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

// A placement of these entries into `game`, the build checked first as a launch checks it.
LaunchExpected<SyncOutcome> place(AppState& st, const fs::path& game, const fs::path& blobs,
                                  const std::vector<FileEntry>& entries, std::string label) {
    auto build = CV_TRY(test::checked_build(entries));
    return sync_into_game_dir(st, GameFolder::at(game, std::move(label)), blobs, build);
}

struct Game {
    TempHome home;
    AppState st;
    fs::path inst = home.root() / "instances" / "alpha";
    fs::path game = inst / ".minecraft";
    fs::path record = inst / ".corvesta-applied.json";
    fs::path blobs = home.root() / "blobs";

    std::string blob(const std::string& bytes) {
        std::string sha = crypto::sha256_hex(bytes);
        write_text(blobs / sha.substr(0, 2) / sha.substr(2), bytes);
        return sha;
    }
    FileEntry entry(std::string path, const std::string& bytes) {
        FileEntry e;
        e.path = std::move(path);
        e.sha256_hex = blob(bytes);
        e.size_bytes = static_cast<int64_t>(bytes.size());
        e.scope = "client";
        return e;
    }
    LaunchExpected<SyncOutcome> sync(const std::vector<FileEntry>& entries) {
        return place(st, game, blobs, entries, "alpha");
    }
    AppliedManifest applied() {
        auto r = read_applied_manifest_at(record);
        EXPECT_TRUE(r);
        return r ? *r : AppliedManifest{};
    }
    std::string text(const std::string& rel) { return read_text(game / rel); }
    // Temporary names left anywhere below the home.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home.root())) {
            std::string n = e.path().filename().string();
            if (n.find(".cvnew.") != std::string::npos || n.find(".cvmerge.") != std::string::npos ||
                n.ends_with(".tmp"))
                out.push_back(e.path().string());
        }
        return out;
    }
};

struct stat stat_of(const fs::path& p) {
    struct stat sb {};
    ::lstat(p.c_str(), &sb);
    return sb;
}

// Every file below the folder with its bytes, for comparing a folder before and after.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_text(e.path()) : "<dir>";
    return out;
}

}  // namespace

TEST(Placement, FirstPlacementThenPlayerChangesSurvive) {
    Game g;
    auto jar = g.entry("mods/a.jar", "jar-bytes");
    auto cfg = g.entry("config/c.toml", "k = 1\n");
    auto options = g.entry("options.txt", "fov:70\n");
    auto tool = g.entry("bin/run.sh", "#!/bin/sh\n");
    tool.executable = true;
    auto server = g.entry("mods/server-only.jar", "srv");
    server.scope = "SERVER";
    auto other_os = g.entry("natives/win.dll", "dll");
    other_os.os = std::vector<std::string>{"win-x64"};
    FileEntry engine;
    engine.path = "cvcore/uihost-linux-x64/bin/host";
    engine.sha256_hex = std::string(64, 'c');  // no such blob
    engine.size_bytes = 5;
    engine.scope = "client";
    std::vector<FileEntry> entries{jar, cfg, options, tool, server, other_os, engine};

    // A record of an earlier version mentions the other platform's file: it must survive.
    fs::create_directories(g.inst);
    write_text(g.record, R"({"version":1,"files":{"natives/win.dll":"old"}})");

    auto first = g.sync(entries);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_TRUE(first->menu_engine_unavailable);
    EXPECT_EQ(first->game_dir, g.game);
    EXPECT_EQ(first->applied, (AppliedFiles{{"bin/run.sh", tool.sha256_hex},
                                            {"config/c.toml", cfg.sha256_hex},
                                            {"mods/a.jar", jar.sha256_hex},
                                            {"options.txt", options.sha256_hex}}));
    // Plain build files share the blob; hash-checked configs and seeds are copies.
    auto jar_blob = g.blobs / jar.sha256_hex.substr(0, 2) / jar.sha256_hex.substr(2);
    EXPECT_EQ(stat_of(g.game / "mods/a.jar").st_ino, stat_of(jar_blob).st_ino);
    EXPECT_EQ(stat_of(g.game / "config/c.toml").st_nlink, 1u);
    EXPECT_EQ(stat_of(g.game / "options.txt").st_nlink, 1u);
    // An executable linked file is the shared blob: executable, never writable.
    EXPECT_EQ(stat_of(g.game / "bin/run.sh").st_mode & 0777, 0555u);
    EXPECT_FALSE(fs::exists(g.game / "mods/server-only.jar"));
    EXPECT_FALSE(fs::exists(g.game / "natives/win.dll"));
    auto rec = g.applied();
    EXPECT_EQ(rec.version, 1u);
    EXPECT_EQ(rec.files.at("natives/win.dll"), "old");
    EXPECT_EQ(rec.files.at("mods/a.jar"), jar.sha256_hex);
    EXPECT_FALSE(rec.files.contains("cvcore/uihost-linux-x64/bin/host"));

    // The player edits the seed; the next run keeps it and records what the launcher placed.
    write_text(g.game / "options.txt", "fov:110\n");
    auto second = g.sync(entries);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(g.text("options.txt"), "fov:110\n");
    EXPECT_EQ(second->applied.at("options.txt"), options.sha256_hex);
    // A deleted seed comes back.
    fs::remove(g.game / "options.txt");
    ASSERT_TRUE(g.sync(entries));
    EXPECT_EQ(g.text("options.txt"), "fov:70\n");
    EXPECT_TRUE(g.leftovers().empty());
}

TEST(Placement, SeedFlagsAndCommentOnlyChanges) {
    Game g;
    auto opts = g.entry("options.txt", "a\n");
    opts.seed = false;  // hash-compared, the build's copy wins
    write_text(g.game / "options.txt", "player\n");
    auto toml = g.entry("config/seed.toml", "k = 1\n");
    toml.seed = true;
    ASSERT_TRUE(g.sync({opts, toml}));
    EXPECT_EQ(g.text("options.txt"), "a\n");

    // The new build's seed differs only in comments and spacing: the launcher's copy stays.
    auto toml2 = g.entry("config/seed.toml", "# new comment\n  k = 1  \n\n");
    toml2.seed = true;
    ASSERT_TRUE(g.sync({opts, toml2}));
    EXPECT_EQ(g.text("config/seed.toml"), "k = 1\n");
    EXPECT_EQ(g.applied().files.at("config/seed.toml"), toml2.sha256_hex);
    // A real change of the launcher's copy is placed.
    auto toml3 = g.entry("config/seed.toml", "k = 2\n");
    toml3.seed = true;
    ASSERT_TRUE(g.sync({opts, toml3}));
    EXPECT_EQ(g.text("config/seed.toml"), "k = 2\n");
}

TEST(Placement, AdoptReplaceAndOneTimeReconcile) {
    Game g;
    auto same_size = g.entry("mods/same.jar", "AAAA");
    auto wrong_size = g.entry("mods/wrong.jar", "BBBB");
    auto cfg = g.entry("config/x.cfg", "v=1");
    write_text(g.game / "mods/same.jar", "zzzz");  // right size, no record: adopted unread
    write_text(g.game / "mods/wrong.jar", "zz");   // wrong size: placed again
    write_text(g.game / "config/x.cfg", "v=9");    // no record yet: compared by hash once
    ASSERT_TRUE(g.sync({same_size, wrong_size, cfg}));
    EXPECT_EQ(g.text("mods/same.jar"), "zzzz");
    EXPECT_EQ(g.text("mods/wrong.jar"), "BBBB");
    EXPECT_EQ(g.text("config/x.cfg"), "v=1");
    // With a version-1 record the same-size config is trusted by size and record.
    write_text(g.game / "config/x.cfg", "v=7");
    ASSERT_TRUE(g.sync({same_size, wrong_size, cfg}));
    EXPECT_EQ(g.text("config/x.cfg"), "v=7");
    // A recorded value that differs from the build's hash means the file is replaced.
    auto newer = g.entry("mods/same.jar", "CCCC");
    ASSERT_TRUE(g.sync({newer}));
    EXPECT_EQ(g.text("mods/same.jar"), "CCCC");
}

TEST(Placement, KeyMergeKeepsPlayerValues) {
    Game g;
    auto e = g.entry("config/client.toml", "[video]\nfov = 70\nvsync = true\r\n[audio]\nvolume = 1");
    e.player_keys = std::vector<std::string>{"video.fov", "audio.volume"};
    ASSERT_TRUE(g.sync({e}));  // nothing there yet: the build's copy
    write_text(g.game / "config/client.toml", "[video]\nfov = 100\nvsync = false\n[audio]\nvolume = 0.5\n");
    auto e2 =
        g.entry("config/client.toml", "[video]\nfov = 70\nvsync = true\r\nnew = 1\n[audio]\nvolume = 1");
    e2.player_keys = e.player_keys;
    auto r = g.sync({e2});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(g.text("config/client.toml"),
              "[video]\nfov = 100\nvsync = true\r\nnew = 1\n[audio]\nvolume = 0.5");
    EXPECT_EQ(r->applied.at("config/client.toml"), e2.sha256_hex);
    EXPECT_TRUE(g.leftovers().empty());
    // Multi-line strings are not merged: the build's copy is placed.
    auto e3 = g.entry("config/client.toml", "s = '''\nx\n'''\n");
    e3.player_keys = e.player_keys;
    ASSERT_TRUE(g.sync({e3}));
    EXPECT_EQ(g.text("config/client.toml"), "s = '''\nx\n'''\n");
}

TEST(Placement, PathsThatLeaveTheGameFolderAreRefused) {
    Game g;
    fs::path outside = g.home.root() / "outside";
    fs::create_directories(outside);
    for (const std::string& path :
         std::vector<std::string>{"../evil.jar", "/abs.jar", "mods/../../x.jar", "mods//a.jar",
                                  "mods/./a.jar", "", std::string("mods/a\0b.jar", 12), "..", "mods/..",
                                  "mods/a/../../../x.jar", std::string("..\0/evil.jar", 12)}) {
        auto e = g.entry(path, "evil");
        auto r = g.sync({e});
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, LaunchError::Kind::Io);
    }
    // A parent that is a symbolic link is never walked.
    fs::create_directories(g.game);
    fs::create_directory_symlink(outside, g.game / "mods");
    auto r = g.sync({g.entry("mods/a.jar", "jar")});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("символическая ссылка"), std::string::npos) << r.error().text;
    // Nor one further down.
    fs::remove(g.game / "mods");
    fs::create_directories(g.game / "config");
    fs::create_directory_symlink(outside, g.game / "config/deep");
    auto deep = g.sync({g.entry("config/deep/a.toml", "toml")});
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().text.find("символическая ссылка"), std::string::npos) << deep.error().text;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(g.home.root() / "evil.jar"));
    EXPECT_FALSE(fs::exists("/abs.jar"));
    // A failed run writes no record.
    EXPECT_FALSE(fs::exists(g.record));
}

// A run follows the manifest's order: a repeated path ends with its later entry, and the earliest
// failure is the one reported.
TEST(Placement, ManyFilesKeepManifestOrder) {
    Game g;
    std::vector<FileEntry> entries;
    for (int i = 0; i < 300; ++i)
        entries.push_back(g.entry(fmt::format("mods/m{:03}.jar", i), fmt::format("jar {}", i)));
    // A path listed twice ends with the later entry, as when files were placed one by one.
    entries.push_back(g.entry("mods/twice.jar", "first"));
    entries.push_back(g.entry("mods/twice.jar", "second"));
    auto r = g.sync(entries);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(g.text("mods/twice.jar"), "second");
    EXPECT_EQ(g.applied().files.at("mods/twice.jar"), entries.back().sha256_hex);
    EXPECT_EQ(g.text("mods/m299.jar"), "jar 299");
    EXPECT_EQ(r->applied.size(), 301u);

    // Two entries without a blob: the earlier one is the failure reported, and no record is written.
    fs::remove_all(g.inst);
    entries[100].sha256_hex = std::string(64, 'a');
    entries[200].sha256_hex = std::string(64, 'b');
    auto bad = g.sync(entries);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().display().find(std::string(62, 'a')), std::string::npos) << bad.error().display();
    EXPECT_FALSE(fs::exists(g.record));
    EXPECT_TRUE(g.leftovers().empty());
}

TEST(Placement, LinkedTargetsAreReplacedNotFollowed) {
    Game g;
    fs::path outside = g.home.root() / "outside.txt";
    write_text(outside, "keep me");
    fs::create_directories(g.game / "mods");
    fs::create_symlink(outside, g.game / "mods/l.jar");
    fs::create_symlink(outside, g.game / "servers.dat");
    auto jar = g.entry("mods/l.jar", "jar!");
    auto servers = g.entry("servers.dat", "srv");
    ASSERT_TRUE(g.sync({jar, servers}));
    EXPECT_FALSE(fs::is_symlink(g.game / "mods/l.jar"));
    EXPECT_EQ(g.text("mods/l.jar"), "jar!");
    EXPECT_TRUE(fs::is_symlink(g.game / "servers.dat"));  // the player's link stays
    EXPECT_EQ(read_text(outside), "keep me");
}

TEST(Placement, FailedPlacementOfAPlayerFileKeepsIt) {
    Game g;
    auto opts = g.entry("options.txt", "o");
    opts.seed = false;
    fs::create_directories(g.game / "options.txt" / "inner");  // nothing can be renamed over it
    auto jar = g.entry("mods/a.jar", "a");
    auto r = g.sync({opts, jar});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->applied.at("options.txt"), opts.sha256_hex);
    EXPECT_TRUE(fs::exists(g.game / "mods/a.jar"));
    EXPECT_TRUE(g.leftovers().empty());
}

TEST(Placement, PlaceFileCopiesAcrossFileSystemsAndCleansUp) {
    Game g;
    std::string sha = g.blob("payload");
    fs::path blob = g.blobs / sha.substr(0, 2) / sha.substr(2);
    fs::create_directories(g.game);
    // Busy destination: the copy's rename fails and the temporary file goes away.
    fs::create_directories(g.game / "dir.jar" / "x");
    auto r = place_file(g.st, blob, g.game / "dir.jar", true);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("rename ")) << r.error().text;
    auto missing = place_file(g.st, g.blobs / "nope", g.game / "n.jar", false);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("copy ")) << missing.error().text;
    EXPECT_TRUE(g.leftovers().empty());

    fs::path shm = "/dev/shm";
    if (fs::is_directory(shm) && stat_of(shm).st_dev != stat_of(g.home.root()).st_dev) {
        TempHome other;
        (void)other;
        fs::path dest_dir = shm / ("cv-place-" + std::to_string(::getpid()));
        fs::create_directories(dest_dir);
        ASSERT_TRUE(place_file(g.st, blob, dest_dir / "a.jar", true));
        EXPECT_EQ(read_text(dest_dir / "a.jar"), "payload");
        EXPECT_EQ(stat_of(dest_dir / "a.jar").st_nlink, 1u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dest_dir), fs::directory_iterator()), 1);
        fs::remove_all(dest_dir);
    }
    EXPECT_EQ(temp_name_beside(g.st, "/g/a.jar", "cvnew").filename().string().rfind("a.cvnew.", 0), 0u);
    EXPECT_EQ(temp_name_beside(g.st, "/g/.hidden", "cvnew").filename().string().rfind(".hidden.cvnew.", 0),
              0u);
}

TEST(Placement, StaleFilesMessage) {
    EXPECT_FALSE(stale_files_message({}));
    EXPECT_FALSE(stale_files_message({"logs/latest.log", "modsx/a.jar", "Mods/a.jar"}));
    auto m = stale_files_message({"mods\\a.jar", "logs/latest.log", "config/"});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text,
              "Не удалось удалить устаревшие файлы сборки: mods\\a.jar, config/. Закройте программы, "
              "удерживающие их, и "
              "повторите запуск.");
}

// Placed files are hard links to the shared blob: the blob carries no write bits, so a tool that
// writes a placed file in place fails instead of changing every server's copy.
TEST(Placement, SharedBlobsAreSealedAndCheckedBeforePlacing) {
    Game g;
    auto jar = g.entry("mods/a.jar", "jar-bytes");
    auto tool = g.entry("bin/tool", "#!/bin/sh\n");
    tool.executable = true;
    ASSERT_TRUE(g.sync({jar, tool}));
    fs::path blob = g.blobs / jar.sha256_hex.substr(0, 2) / jar.sha256_hex.substr(2);
    EXPECT_EQ(stat_of(g.game / "mods/a.jar").st_ino, stat_of(blob).st_ino);
    EXPECT_EQ(stat_of(blob).st_mode & 0777, 0444u);
    EXPECT_EQ(stat_of(g.game / "bin/tool").st_mode & 0777, 0555u);

    for (fs::path p = g.game / "mods"; p != g.home.root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    fs::path placed = g.game / "mods/a.jar";
    // The player owns the files in real life; root's bits would refuse the write anyway.
    ASSERT_EQ(::chown(placed.c_str(), 65534, 65534), 0);
    std::string wrote = run_unprivileged([&] {
        int fd = ::open(placed.c_str(), O_WRONLY);
        if (fd < 0) return std::string(errno == EACCES ? "refused" : "other error");
        ::close(fd);
        return std::string("opened");
    });
    if (wrote == "no-drop") GTEST_SKIP() << "cannot drop root rights here to test mode bits";
    EXPECT_EQ(wrote, "refused");

    // Root ignores the bits: a same-size write through the placed file changes the blob. Another
    // folder must not get those bytes as the build's file.
    write_text(placed, "JAR-BYTES");
    Game other;
    other.blobs = g.blobs;
    auto refused = other.sync({jar});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("повреждён"), std::string::npos) << refused.error().text;
    EXPECT_FALSE(fs::exists(other.game / "mods/a.jar"));
    EXPECT_FALSE(fs::exists(blob));  // the next download fetches it again
    EXPECT_FALSE(fs::exists(other.record));

    // A blob this process never checked is hashed before it is placed, whatever its size says.
    Game fresh;
    auto e = fresh.entry("mods/b.jar", "good");
    write_text(fresh.blobs / e.sha256_hex.substr(0, 2) / e.sha256_hex.substr(2), "evil");
    ASSERT_FALSE(fresh.sync({e}));
    EXPECT_FALSE(fs::exists(fresh.game / "mods/b.jar"));
}

// The whole entry list is judged before the folder changes: a refused list leaves the game
// folder and its record byte for byte as they were, and creates no folder on the way.
TEST(Placement, RefusedListChangesNothing) {
    Game g;
    auto jar = g.entry("mods/a.jar", "v1");
    ASSERT_TRUE(g.sync({jar}));
    auto before = snapshot(g.inst);

    std::string deep;
    for (int i = 0; i < 40000; ++i) deep += "a/";
    struct Case {
        std::string what;
        FileEntry bad;
    } cases[] = {
        {"long path", g.entry(deep + "f.jar", "x")},
        {"parent step", g.entry("mods/../../x.jar", "x")},
        {"long name", g.entry("mods/" + std::string(256, 'n') + ".jar", "x")},
        {"bad hash",
         [&] {
             auto e = g.entry("mods/h.jar", "x");
             e.sha256_hex = "abc";
             return e;
         }()},
        {"huge size",
         [&] {
             auto e = g.entry("mods/s.jar", "x");
             e.size_bytes = INT64_MAX;
             return e;
         }()},
        {"file and folder", g.entry("mods/a.jar/inner.jar", "x")},
    };
    for (const auto& c : cases) {
        // A changed file and a new one come first: neither may reach the folder.
        auto r = g.sync({g.entry("mods/a.jar", "v2"), g.entry("mods/new.jar", "n"), c.bad});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(snapshot(g.inst), before) << c.what;
    }
    EXPECT_FALSE(fs::exists(g.game / "a"));
}

// Two entries for one path: the later one is what the folder holds and what the record says,
// also when the two have the same size.
TEST(Placement, RepeatedPathEndsWithTheLaterEntryOnDiskAndInRecord) {
    Game g;
    auto first = g.entry("mods/twice.jar", "aaaa");
    auto second = g.entry("mods/twice.jar", "bbbb");
    ASSERT_TRUE(g.sync({first, second}));
    EXPECT_EQ(g.text("mods/twice.jar"), "bbbb");
    EXPECT_EQ(g.applied().files.at("mods/twice.jar"), second.sha256_hex);
    ASSERT_TRUE(g.sync({second, first}));
    EXPECT_EQ(g.text("mods/twice.jar"), "aaaa");
    EXPECT_EQ(g.applied().files.at("mods/twice.jar"), first.sha256_hex);
}

namespace {

// Bytes this process has read so far, all threads together, as the kernel counts them.
uint64_t bytes_read() {
    std::string io = read_text("/proc/self/io");
    auto at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

}  // namespace

// A blob is hashed once per process before it is placed: the download plan's own time refresh
// keeps the record of that check, so a placement right after reads none of it again; a state
// that never checked it hashes it once; a blob changed after its check is hashed again and
// refused.
TEST(Placement, ABlobIsHashedOncePerProcess) {
    Game g;
    write_text(g.home.root() / "override.txt", g.home.root().string());
    remember_override_file(g.st, g.home.root() / "override.txt");
    g.blobs = *blob_cache_dir(g.st);
    const std::string big(4 << 20, 'x');
    auto e = g.entry("mods/big.jar", big);
    auto cfg = g.entry("config/big.toml", big + "#");  // the plan itself hashes this one

    uint64_t r0 = bytes_read();
    ASSERT_TRUE(plan_downloads(g.st, {e, cfg}).empty());
    uint64_t r1 = bytes_read();
    EXPECT_GE(r1 - r0, big.size());  // the configuration file was hashed
    EXPECT_LT(r1 - r0, 2 * big.size());
    ASSERT_TRUE(g.sync({e, cfg}));
    uint64_t r2 = bytes_read();
    // The jar once; the configuration file, checked by the plan, only copied.
    EXPECT_GE(r2 - r1, 2 * big.size());
    EXPECT_LT(r2 - r1, 2 * big.size() + (1 << 20));

    // The same process again, after the plan's refresh: nothing is hashed, the jar is linked.
    ASSERT_TRUE(plan_downloads(g.st, {e}).empty());
    Game other;
    uint64_t r3 = bytes_read();
    auto again = place(g.st, other.game, g.blobs, {e}, "beta");
    ASSERT_TRUE(again);
    EXPECT_LT(bytes_read() - r3, 1u << 20);
    fs::path blob = g.blobs / e.sha256_hex.substr(0, 2) / e.sha256_hex.substr(2);
    EXPECT_EQ(stat_of(other.game / "mods/big.jar").st_ino, stat_of(blob).st_ino);

    // A change after the check voids it: the blob is hashed again and not placed.
    ::chmod(blob.c_str(), 0644);
    write_text(blob, std::string(big.size(), 'y'));
    Game third;
    auto refused = place(g.st, third.game, g.blobs, {e}, "gamma");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("повреждён"), std::string::npos) << refused.error().text;
    EXPECT_FALSE(fs::exists(third.game / "mods/big.jar"));
}

namespace {

// Sets the blob's modification time `age` before now.
void age_file(const fs::path& p, std::chrono::seconds age) {
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= age.count();
    t[1] = t[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

// The sweep judges a blob by its modification time: a first placement sets it on a blob that
// was not used lately, once, and leaves a young one as it is, hashed or only linked.
TEST(Placement, ABlobsTimeIsSetOnlyWhenItIsDue) {
    Game g;
    auto old_jar = g.entry("mods/old.jar", "old bytes");
    auto young_jar = g.entry("mods/young.jar", "young bytes");
    auto blob_of = [&](const FileEntry& e) {
        return g.blobs / e.sha256_hex.substr(0, 2) / e.sha256_hex.substr(2);
    };
    age_file(blob_of(old_jar), std::chrono::hours(24 * 3));
    age_file(blob_of(young_jar), std::chrono::minutes(10));
    auto young_before = stat_of(blob_of(young_jar)).st_mtim;

    ASSERT_TRUE(g.sync({old_jar, young_jar}));
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    EXPECT_GE(stat_of(blob_of(old_jar)).st_mtim.tv_sec, now - 60);
    auto young_after = stat_of(blob_of(young_jar)).st_mtim;
    EXPECT_EQ(young_after.tv_sec, young_before.tv_sec);
    EXPECT_EQ(young_after.tv_nsec, young_before.tv_nsec);

    // Placed elsewhere by the same process within the hour: neither is touched again.
    age_file(blob_of(old_jar), std::chrono::hours(24 * 3));
    auto old_before = stat_of(blob_of(old_jar)).st_mtim;
    Game other;
    ASSERT_TRUE(place(g.st, other.game, g.blobs, {old_jar, young_jar}, "beta"));
    EXPECT_EQ(stat_of(blob_of(old_jar)).st_mtim.tv_sec, old_before.tv_sec);

    // The relaunch: a new process over the placed folder, nothing to place. The old blob's time
    // is set, the young one's left, and both stay the files in the game folder.
    AppState relaunch;
    ASSERT_TRUE(place(relaunch, g.game, g.blobs, {old_jar, young_jar}, "alpha"));
    EXPECT_GE(stat_of(blob_of(old_jar)).st_mtim.tv_sec, now - 60);
    EXPECT_EQ(stat_of(blob_of(young_jar)).st_mtim.tv_nsec, young_before.tv_nsec);
    EXPECT_EQ(stat_of(g.game / "mods/old.jar").st_ino, stat_of(blob_of(old_jar)).st_ino);

    // A young copy in the link's place (the player's own, of the same bytes) says nothing of the
    // blob's time: an old blob is still set.
    fs::remove(g.game / "mods/old.jar");
    write_text(g.game / "mods/old.jar", "old bytes");
    age_file(blob_of(old_jar), std::chrono::hours(24 * 3));
    AppState again;
    ASSERT_TRUE(place(again, g.game, g.blobs, {old_jar, young_jar}, "alpha"));
    EXPECT_GE(stat_of(blob_of(old_jar)).st_mtim.tv_sec, now - 60);
    EXPECT_NE(stat_of(g.game / "mods/old.jar").st_ino, stat_of(blob_of(old_jar)).st_ino);
}

// A link planted as a blob's fan-out folder is refused: nothing is hashed, linked or copied
// through it.
TEST(Placement, AFanOutFolderThatIsALinkIsRefused) {
    Game g;
    auto jar = g.entry("mods/a.jar", "jar bytes");
    fs::path fan = g.blobs / jar.sha256_hex.substr(0, 2);
    fs::path outside = g.home.root() / "outside";
    fs::rename(fan, outside);
    fs::create_symlink(outside, fan);
    auto r = g.sync({jar});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("символическая ссылка"), std::string::npos) << r.error().text;
    EXPECT_FALSE(fs::exists(g.game / "mods/a.jar"));
    EXPECT_EQ(read_text(outside / jar.sha256_hex.substr(2)), "jar bytes");
}
