/*
 * Checks the rules that sort the files of a build by path, scope, platform and size, and the
 * folder a build is installed into. The rules are tried through tables of paths or entries, and
 * most rows sit just on one side of a boundary, such as a missing slash or another letter case.
 * Only the last test works on disk: it redirects the environment to find the game folder, then
 * hashes small files in the same temporary home.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <type_traits>

#include "commands/install/build_files.hpp"
#include "commands/install/game_folder.hpp"
#include "core/app_state.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::TempHome;

namespace {

// A temporary home that this process's environment points at while the test runs.
struct FilesHome {
    TempHome home;
    // Name and former value; no value means the variable has to be unset at the end.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    FilesHome() {
        for (const char* k :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR", "LANG"}) {
            const char* v = getenv(k);
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // This comes after the loop, or the values saved would be those of the temporary home.
        home.apply_to_process();
    }
    ~FilesHome() {
        for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }
};

}  // namespace
using corvesta::test::write_text;

namespace {

// Without `os` the entry has no platform list at all, which is not the same as an empty list.
FileEntry entry(std::string path, std::string scope = "client",
                std::optional<std::vector<std::string>> os = {}) {
    FileEntry e;
    e.path = std::move(path);
    e.scope = std::move(scope);
    e.os = std::move(os);
    return e;
}

}  // namespace

TEST(BuildFiles, PlatformFilter) {
    using V = std::vector<std::string>;
    struct Case {
        FileEntry e;
        // The scope is compared without regard to case but not trimmed, so "SERVER" is skipped and
        // "server " is not. A missing platform list allows every platform, an empty one allows
        // none, and the names in it must match in case too.
        bool skipped;
    } cases[] = {
        {entry("a", "SERVER"), true},
        {entry("a", "server "), false},
        {entry("a", "client", V{}), true},
        {entry("a", "client"), false},
        {entry("a", "x", V{"linux-x64"}), false},
        {entry("a", "x", V{"Linux-x64"}), true},
        {entry("a", "x", V{"win-x64", "linux-x64"}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(entry_skipped_for_platform(c.e, "linux-x64"), c.skipped) << c.e.scope;
}

TEST(BuildFiles, PathClasses) {
    struct Case {
        std::string path;
        // Both rules take backslashes as slashes and ignore case. Player files count only at the
        // top: "options.txt" does, "config/options.txt" does not. For the hash rule a folder needs
        // its slash, so "config" and "configs/x" fall outside, while a .lang file must lie at the
        // top and a shader pack's .txt directly in its folder.
        bool player, hashed;
    } cases[] = {
        {"Options.TXT", true, true},
        {"servers.dat_old", true, true},
        {"config/options.txt", false, true},
        {"Config\\forge.toml", false, true},
        {"configs/x", false, false},
        {"config", false, false},
        {"ru_ru.lang", false, true},
        {"lang/ru_ru.lang", false, false},
        {"mods/.connector/x.jar", false, true},
        {"mods\\.connector\\x.jar", false, true},
        {"shaderpacks/pack.zip", false, false},
        {"shaderpacks/pack.txt", false, true},
        {"shaderpacks/sub/pack.txt", false, false},
        {"shaderpacks/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_player_owned_file(c.path), c.player) << c.path;
        EXPECT_EQ(is_hash_verified_path(c.path), c.hashed) << c.path;
    }
    EXPECT_TRUE(is_overlay_config_path("Config\\a.toml", 100));
    // The size limit is 65536 bytes and includes that value; one byte more is refused even in a
    // config folder. A negative size passes the limit.
    EXPECT_FALSE(is_overlay_config_path("Config\\a.toml", 65537));
    EXPECT_TRUE(is_overlay_config_path("kubejs/x.js", 65536));
    EXPECT_TRUE(is_overlay_config_path("defaultconfigs/x", -1));
    EXPECT_FALSE(is_overlay_config_path("", 1));
    EXPECT_FALSE(is_overlay_config_path("mods/x", 1));
}

TEST(BuildFiles, ReservedComponents) {
    struct Case {
        FileEntry e;
        // The path must match exactly, with forward slashes, lower case and something real after
        // the component's folder: an empty part or ".." disqualifies it. The scope is looser, as
        // "CLIENT" also counts. A component for another platform, here linux-arm64, is not
        // reserved.
        bool reserved;
    } cases[] = {
        {entry("cvcore/uihost-linux-x64/bin/host"), true},
        {entry("cvcore/uihost-linux-x64/bin/host", "server"), false},
        {entry("CVCORE/uihost/x"), false},
        {entry("cvcore/uihost/x"), true},
        {entry("cvcore/uihost"), false},
        {entry("cvcore/uihost//x"), false},
        {entry("cvcore/uihost/../x"), false},
        {entry("cvcore\\uihost\\x"), false},
        {entry("cvcore/uihost-linux-arm64/x"), false},
        {entry("cvcore/uihost/x", "CLIENT"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_reserved_component(c.e), c.reserved) << c.e.path << " " << c.e.scope;
    // The count and both ends are pinned, so adding, dropping or moving a folder at either end
    // shows up here.
    EXPECT_EQ(managed_dirs().size(), 9u);
    EXPECT_EQ(managed_dirs()[0], "mods");
    EXPECT_EQ(managed_dirs()[8], "datapacks");
}

TEST(BuildFiles, GameFolderAndHashing) {
    // This must come before the folder is asked for, since its path is built from the data
    // directory in the environment.
    FilesHome ph;
    const TempHome& home = ph.home;
    AppState st;
    // The folder is had from a checked slug only: the check runs once, where the command took it.
    static_assert(!std::is_constructible_v<catalog::BuildSlug, std::string>);
    // A plain string must not be accepted even by conversion, or the slug check could be passed
    // by.
    static_assert(!std::is_invocable_v<decltype(&GameFolder::for_slug), AppState&, std::string_view>);
    auto folder = GameFolder::for_slug(st, *catalog::BuildSlug::check(" alpha "));
    ASSERT_TRUE(folder);
    // The label keeps the text as it was given, while the path below uses it without the outer
    // spaces.
    EXPECT_EQ(folder->label(), " alpha ");
    EXPECT_EQ(folder->path(), home.data_dir() / "instances" / "alpha" / ".minecraft");
    // The record lies beside .minecraft, not inside it.
    EXPECT_EQ(folder->record_path(), home.data_dir() / "instances" / "alpha" / ".corvesta-applied.json");
    // Besides separators and "..", the check refuses names that Windows cannot use as they are:
    // the device name "com1", a final dot and a colon.
    for (std::string bad : {"..", "a/b", "com1", "x.", "", "a:b"})
        EXPECT_FALSE(catalog::BuildSlug::check(bad)) << bad;
    EXPECT_EQ(normalize_slashes("a\\b/c"), "a/b/c");
    write_text(home.root() / "empty", "");
    write_text(home.root() / "abc", "abc");
    // An empty file has a hash like any other; only a file that cannot be read, as the missing one
    // below, gives no value.
    EXPECT_EQ(sha256_file_hex(home.root() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_file_hex(home.root() / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(sha256_file_hex(home.root() / "missing"));
}
