/*
 * Each pruning test lays out real files and links in a temporary game folder, then prunes it
 * against two inputs: the entries of the current build and the record of what was applied before.
 * It checks what is left on disk as well as the outcome, which counts removals and lists stale
 * paths that had to stay. Managed folders, recorded packs, links and permission failures are
 * covered in turn. The last test needs no pruning: it checks the log line that counts the player's
 * own resource packs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "commands/install/prune.hpp"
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

// The hash is 64 letters a and matches no content written here, so a listed file that survives
// does so for its path, not its bytes. An empty os leaves the field unset, and the entry then
// belongs to the running platform's build too.
FileEntry prune_entry(std::string path, std::string os = "") {
    FileEntry e;
    e.path = std::move(path);
    e.sha256_hex = std::string(64, 'a');
    e.scope = "client";
    if (!os.empty()) e.os = std::vector<std::string>{os};
    return e;
}

// Pruning after a build of these entries, checked as a launch checks it.
PruneOutcome prune(const fs::path& game, std::vector<FileEntry> entries, const AppliedFiles& previous) {
    auto build = test::checked_build(std::move(entries));
    if (!build) {
        // ASSERT macros need a function that returns void, so the failure is recorded here and an
        // empty outcome goes back to the caller.
        ADD_FAILURE() << build.error().display();
        return {};
    }
    return prune_game_dir(GameFolder::at(game, "alpha"), *build, previous);
}

// Each item is followed by a semicolon, the last one too: two paths a and b give "a;b;", and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + ";";
    return s;
}

}  // namespace

TEST(Prune, ManagedFoldersAndKeptPrefixes) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    for (std::string f :
         {"mods/build.jar", "mods/player.jar", "mods/sub/deep.jar", "mods/win.jar", "config/journeymap/x",
          "config/JourneyMap/y", "config/xaero-settings.txt", "config/old.toml", "config/stray.toml",
          "defaultconfigs/never-listed.toml", "saves/world/level.dat", "resourcepacks/own.zip"})
        write_text(g / f, "x");
    std::vector<FileEntry> entries{prune_entry("mods\\build.jar"), prune_entry("mods/win.jar", "win-x64")};
    // The recorded hashes are not real ones, yet both files go: in mods and config the removal
    // does not depend on the content.
    AppliedFiles previous{{"config/old.toml", "h"}, {"mods/player.jar", "h"}};
    auto out = prune(g, entries, previous);
    EXPECT_TRUE(fs::exists(g / "mods/build.jar"));  // a '\' manifest path protects the '/' file
    EXPECT_FALSE(fs::exists(g / "mods/player.jar"));
    EXPECT_FALSE(fs::exists(g / "mods/sub/deep.jar"));
    EXPECT_FALSE(fs::exists(g / "mods/win.jar"));  // another platform's file is not this build's
    EXPECT_TRUE(fs::exists(g / "config/journeymap/x"));
    EXPECT_TRUE(fs::exists(g / "config/JourneyMap/y"));
    EXPECT_TRUE(fs::exists(g / "config/xaero-settings.txt"));
    EXPECT_FALSE(fs::exists(g / "config/old.toml"));   // the old record had it, the build no longer does
    EXPECT_TRUE(fs::exists(g / "config/stray.toml"));  // neither lists it
    // Unlike config, this folder loses a file even when the record does not name it.
    EXPECT_FALSE(fs::exists(g / "defaultconfigs/never-listed.toml"));
    EXPECT_TRUE(fs::exists(g / "saves/world/level.dat"));
    EXPECT_TRUE(fs::exists(g / "resourcepacks/own.zip"));
    // The five are player.jar, deep.jar, win.jar, old.toml and never-listed.toml.
    EXPECT_EQ(out.removed, 5u);
    EXPECT_TRUE(out.kept_stale_paths.empty()) << joined(out.kept_stale_paths);

    // First launch of a folder (no record): a stray config file goes too.
    write_text(g / "config/stray2.toml", "x");
    auto first = prune(g, entries, {});
    EXPECT_FALSE(fs::exists(g / "config/stray2.toml"));
    EXPECT_FALSE(fs::exists(g / "config/stray.toml"));
    // Only the two stray files count; the journeymap and xaero files stay even without a record.
    EXPECT_EQ(first.removed, 2u);
}

TEST(Prune, LinksAreNeverFollowed) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    fs::path outside = home.root() / "outside";
    write_text(outside / "precious.jar", "p");
    write_text(outside / "deep/also.jar", "p");
    fs::create_directories(g / "mods");
    fs::create_directory_symlink(outside, g / "mods/linkdir");
    fs::create_symlink(outside / "precious.jar", g / "mods/link.jar");
    fs::create_directory_symlink(outside, g / "kubejs");  // a managed folder that leads elsewhere
    // An old pack whose folder is a link: never hashed or removed.
    fs::create_directory_symlink(outside, g / "resourcepacks");
    std::string h = crypto::sha256_hex("p");
    // Both keys really reach the outside file: resourcepacks leads to outside, and ".." from there
    // is the home root. The hash is the true one, so a mismatch cannot be what spares the file.
    AppliedFiles previous{{"resourcepacks/precious.jar", h}, {"resourcepacks/../outside/precious.jar", h}};
    auto out = prune(g, {}, previous);
    // is_symlink looks at the link itself, while exists would follow it to its target.
    EXPECT_FALSE(fs::is_symlink(g / "mods/linkdir"));
    EXPECT_FALSE(fs::is_symlink(g / "mods/link.jar"));
    EXPECT_EQ(read_text(outside / "precious.jar"), "p");
    EXPECT_EQ(read_text(outside / "deep/also.jar"), "p");
    EXPECT_TRUE(fs::is_symlink(g / "kubejs"));
    EXPECT_EQ(out.removed, 2u);  // the two links in mods, as links
}

// A recorded pack is hashed and removed only as a regular file reached through real folders:
// record keys that climb or are absolute, and links at any level, leave the far side alone.
TEST(Prune, OldPacksOnlyThroughRealFolders) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    fs::path outside = home.root() / "outside";
    write_text(outside / "precious.zip", "p");
    write_text(g / "resourcepacks/real/old.zip", "p");
    fs::create_directory_symlink(outside, g / "resourcepacks/deep");
    fs::create_directory_symlink(outside, g / "resourcepacks/real/deeper");
    fs::create_symlink(outside / "precious.zip", g / "resourcepacks/file-link.zip");
    // The folder has to exist, or the climbing shaderpacks key below would not resolve and would
    // prove nothing.
    fs::create_directories(g / "shaderpacks");
    std::string h = crypto::sha256_hex("p");
    AppliedFiles previous;
    // The last key holds a NUL byte, so its length of 38 is given; without it the string would end
    // at "resourcepacks/..".
    for (const std::string& key : std::vector<std::string>{
             "resourcepacks/deep/precious.zip", "resourcepacks/real/deeper/precious.zip",
             "resourcepacks/file-link.zip", "resourcepacks/../../outside/precious.zip",
             "resourcepacks/real/../deep/precious.zip", "shaderpacks/../../outside/precious.zip",
             "resourcepacks//deep/precious.zip", "resourcepacks/./deep/precious.zip",
             std::string("resourcepacks/..\0/outside/precious.zip", 38)})
        previous[key] = h;
    // The control case: same hash, but real folders all the way, so this one must go. It shows
    // that the other keys are spared for their route.
    previous["resourcepacks/real/old.zip"] = h;
    auto out = prune(g, {}, previous);
    EXPECT_EQ(out.removed, 1u);
    EXPECT_FALSE(fs::exists(g / "resourcepacks/real/old.zip"));
    EXPECT_EQ(read_text(outside / "precious.zip"), "p");
    EXPECT_TRUE(fs::is_symlink(g / "resourcepacks/file-link.zip"));
    EXPECT_TRUE(fs::is_symlink(g / "resourcepacks/deep"));
    EXPECT_TRUE(fs::is_symlink(g / "resourcepacks/real/deeper"));
    // Keys that are passed over for their route are not reported as stale files either.
    EXPECT_TRUE(out.kept_stale_paths.empty()) << joined(out.kept_stale_paths);
}

TEST(Prune, PreviousVersionPacks) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    write_text(g / "resourcepacks/old.zip", "old pack");
    write_text(g / "resourcepacks/edited.zip", "player edit");
    write_text(g / "shaderpacks/still.zip", "kept by build");
    write_text(g / "resourcepacks/unlisted.zip", "own");
    // One case per entry: an unchanged pack goes, an edited one no longer matches its hash and
    // stays, one still in the build stays, and one already missing is not counted.
    AppliedFiles previous{{"resourcepacks/old.zip", crypto::sha256_hex("old pack")},
                          {"resourcepacks/edited.zip", crypto::sha256_hex("original")},
                          {"shaderpacks/still.zip", crypto::sha256_hex("kept by build")},
                          {"resourcepacks/gone.zip", crypto::sha256_hex("x")}};
    auto out = prune(g, {prune_entry("shaderpacks/still.zip")}, previous);
    EXPECT_FALSE(fs::exists(g / "resourcepacks/old.zip"));
    EXPECT_TRUE(fs::exists(g / "resourcepacks/edited.zip"));
    EXPECT_TRUE(fs::exists(g / "shaderpacks/still.zip"));
    EXPECT_TRUE(fs::exists(g / "resourcepacks/unlisted.zip"));
    EXPECT_EQ(out.removed, 1u);
    // The edited pack counts as the player's own, not as a stale file that could not be removed.
    EXPECT_TRUE(out.kept_stale_paths.empty());
}

TEST(Prune, UnreadableAndUnremovableAreKept) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    write_text(g / "mods/locked/inner.jar", "x");
    write_text(g / "mods/pinned/stuck.jar", "x");
    write_text(g / "resourcepacks/old.zip", "old");
    // The other user must be able to reach and change these folders, so that only the modes set
    // next can cause a failure.
    for (fs::path p : {home.root(), g, g / "mods", g / "resourcepacks"}) ::chmod(p.c_str(), 0777);
    ::chmod((g / "mods/locked").c_str(), 0);
    ::chmod((g / "mods/pinned").c_str(), 0555);         // its file cannot be removed
    ::chmod((g / "resourcepacks/old.zip").c_str(), 0);  // cannot be read for its hash
    AppliedFiles previous{{"resourcepacks/old.zip", crypto::sha256_hex("old")}};
    // Root ignores file modes, so the pruning has to run without its rights; the outcome comes
    // back as one string.
    std::string got = run_unprivileged([&] {
        auto out = prune(g, {}, previous);
        // Directory listing order is not fixed, so the paths are sorted before they are compared.
        std::sort(out.kept_stale_paths.begin(), out.kept_stale_paths.end());
        return joined(out.kept_stale_paths) + "|" + std::to_string(out.removed);
    });
    ::chmod((g / "mods/locked").c_str(), 0755);
    ::chmod((g / "mods/pinned").c_str(), 0755);
    // A folder that cannot be listed is reported itself, with a trailing slash, since its contents
    // are unknown. Nothing was removed, hence the 0.
    EXPECT_EQ(got, "mods/locked/;mods/pinned/stuck.jar;resourcepacks/old.zip;|0") << got;
    EXPECT_TRUE(fs::exists(g / "mods/pinned/stuck.jar"));
}

TEST(Prune, PlayerResourcePacksLine) {
    TempHome home;
    fs::path g = home.root() / ".minecraft";
    struct Sink : EventSink {
        std::vector<json> seen;
        void emit(std::string_view, const ojson& p) override { seen.push_back(p); }
    } sink;
    // The game folder does not exist yet: no packs means no line, not a line with a zero.
    log_player_resource_packs(sink, {prune_entry("resourcepacks/build.zip")}, g);
    EXPECT_TRUE(sink.seen.empty());
    write_text(g / "resourcepacks/build.zip", "b");
    write_text(g / "resourcepacks/mine.zip", "m");
    write_text(g / "resourcepacks/folder/pack.mcmeta", "m");
    log_player_resource_packs(sink, {prune_entry("resourcepacks/build.zip")}, g);
    ASSERT_EQ(sink.seen.size(), 1u);
    // The two are mine.zip and the unpacked folder, which counts once; build.zip is in the build's
    // list and is left out.
    EXPECT_EQ(sink.seen[0]["msg"], "Свои ресурс-паки: 2");
    EXPECT_EQ(sink.seen[0]["level"], "info");
}
