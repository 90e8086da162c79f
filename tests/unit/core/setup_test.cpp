/*
 * Runs single startup steps against a temporary home and checks the files they leave behind. One
 * test points an environment variable at various paths and sees which of them get the boot marker.
 * The other two lay out legacy folders, remember the override location and then migrate with the
 * same AppState, once with the default data folder and once with a custom one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "core/app_state.hpp"
#include "core/data_dir.hpp"
#include "core/setup.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::test;

TEST(SetupStep, BootOkMarkerOnlyForMarkerNames) {
    TempHome home;
    fs::path d = home.root();
    write_text(d / "target.txt", "keep");
    // The name is acceptable but the file is a link; writing through it would replace the "keep"
    // in target.txt.
    fs::create_symlink(d / "target.txt", d / "link.cv-boot-ok");
    write_text(d / "launcher.log", "keep");
    // Longer than "ok" on purpose: if the old content were not cut off, its tail would remain
    // after the marker.
    write_text(d / "stale.cv-boot-ok", "a much longer stale text");
    ::mkfifo((d / "pipe.cv-boot-ok").c_str(), 0600);
    struct Case {
        fs::path path;
        std::optional<std::string> after;  // the file's content afterwards; none: absent
    } cases[] = {
        {d / ".cv-boot-ok", "ok"},
        {d / "Corvesta.AppImage.cv-boot-ok", "ok"},
        {d / "stale.cv-boot-ok", "ok"},
        {d / "launcher.log", "keep"},
        {d / "cv-boot-ok", std::nullopt},
        {d / "no-such-folder" / ".cv-boot-ok", std::nullopt},
        {d / "link.cv-boot-ok", std::nullopt},
    };
    for (const auto& c : cases) {
        ::setenv("CORVESTA_BOOT_OK", c.path.c_str(), 1);
        setup::acknowledge_boot_ok();
        // The variable is removed even when the path is refused, so each case has to set it again.
        EXPECT_EQ(std::getenv("CORVESTA_BOOT_OK"), nullptr) << c.path;
        if (c.after) {
            EXPECT_EQ(read_text(c.path), *c.after) << c.path;
        } else if (fs::is_symlink(c.path)) {
            // The link itself still exists, and fs::exists would follow it and return true, so its
            // target's content is checked instead.
            EXPECT_EQ(read_text(d / "target.txt"), "keep");
        } else {
            EXPECT_FALSE(fs::exists(c.path)) << c.path;
        }
    }
    // A pipe is neither waited on nor written.
    ::setenv("CORVESTA_BOOT_OK", (d / "pipe.cv-boot-ok").c_str(), 1);
    setup::acknowledge_boot_ok();
    EXPECT_TRUE(fs::is_fifo(d / "pipe.cv-boot-ok"));
    // A value that is not UTF-8 is left alone.
    std::string bad = (d / "\xff.cv-boot-ok").string();
    ::setenv("CORVESTA_BOOT_OK", bad.c_str(), 1);
    setup::acknowledge_boot_ok();
    // Here the variable stays set, unlike in the cases above, so the test clears it itself.
    EXPECT_NE(std::getenv("CORVESTA_BOOT_OK"), nullptr);
    EXPECT_FALSE(fs::exists(bad));
    ::unsetenv("CORVESTA_BOOT_OK");
}

TEST(SetupStep, MigratesLegacyStorageAndTidiesEmptyFolders) {
    TempHome home;
    home.apply_to_process();
    // The legacy data is spread over the data, cache and config homes and two folder names; after
    // migration all of it is expected under one data folder, with the blobs one level deeper, in
    // cache.
    write_text(home.data_home() / "corvesta/instances/alpha/.minecraft/options.txt", "o");
    write_text(home.cache_home() / "corvesta/blobs/ab/cd", "blob");
    fs::create_directories(home.config_home() / "corvesta");
    write_text(home.data_home() / "net.corvesta.launcher/updates/staged", "u");
    write_text(home.data_home() / "net.corvesta.launcher/runtime/r", "r");
    AppState st;
    setup::remember_override_location(st);
    setup::migrate_storage(st);
    fs::path data = home.data_dir();
    EXPECT_EQ(read_text(data / "instances/alpha/.minecraft/options.txt"), "o");
    EXPECT_EQ(read_text(data / "cache/blobs/ab/cd"), "blob");
    EXPECT_EQ(read_text(data / "updates/staged"), "u");
    EXPECT_EQ(read_text(data / "runtime/r"), "r");
    // Emptied legacy folders go; folders still holding something stay.
    EXPECT_FALSE(fs::exists(home.data_home() / "corvesta"));
    EXPECT_FALSE(fs::exists(home.config_home() / "corvesta"));
    // Tidying goes one level up: nothing but the empty corvesta folder was left here, so its
    // parent goes too.
    EXPECT_FALSE(fs::exists(home.config_home()));
    EXPECT_TRUE(fs::exists(home.data_home()));
}

TEST(SetupStep, OverrideKeepsApplicationFoldersButTakesLegacyGameFolders) {
    TempHome home;
    home.apply_to_process();
    fs::path custom = home.root() / "custom";
    fs::create_directories(custom);
    // The newline must not become part of the path, or the files would not arrive under custom.
    write_text(home.data_home() / "net.corvesta.launcher/data_dir_override.txt", custom.string() + "\n");
    write_text(home.data_home() / "net.corvesta.launcher/updates/staged", "u");
    write_text(home.data_home() / "corvesta/instances/alpha/x", "x");
    fs::create_directories(custom / "instances");  // already there: the legacy folder stays
    // Nothing exists yet at custom/cache/blobs, so this folder moves while instances stays behind;
    // each folder is decided separately.
    write_text(home.cache_home() / "corvesta/blobs/b", "b");
    AppState st;
    setup::remember_override_location(st);
    setup::migrate_storage(st);
    EXPECT_TRUE(fs::exists(home.data_home() / "net.corvesta.launcher/updates/staged"));
    EXPECT_FALSE(fs::exists(custom / "updates"));
    EXPECT_EQ(read_text(custom / "cache/blobs/b"), "b");
    EXPECT_TRUE(fs::exists(home.data_home() / "corvesta/instances/alpha/x"));
    // Called after the migration, with the same state, so the log opens in the custom folder.
    setup::repoint_launcher_log(st);
    EXPECT_TRUE(fs::exists(custom / "logs/launcher.log"));
}
