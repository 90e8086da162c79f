// The start-up tidying of version folders and images.
#include <gtest/gtest.h>

#include <set>

#include "commands/update/housekeeping.hpp"
#include "commands/update/layout.hpp"
#include "support/temp_home.hpp"
#include "unit/update/staged_folder.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace corvesta::test;
using namespace std::chrono_literals;

// Builds folders of version directories or staged images in a temporary home, runs one tidying
// call on them, and compares what is left on disk. The folder test needs real markers, because a
// folder without one must not count as the newest staged version. The image tests use
// one-character files, since there the file name alone decides. The hand-over test passes its
// input through the APPIMAGE environment variable instead of arguments, so it sets the variable
// before the call and clears it afterwards.
TEST(Housekeeping, VersionFoldersKeepRunningCurrentAndNewestStaged) {
    TempHome t;
    fs::path root = t.root() / "root";
    make_staged(root, "0.5.15");
    make_staged(root, "0.5.16");
    make_staged(root, "0.5.17");
    make_staged(root, "0.5.18");
    make_staged(root, "0.5.17.5");
    write_text(root / "app-0.5.19/Corvesta", "no marker");
    fs::create_symlink(root / "app-0.5.17", root / "current");
    fs::create_symlink(root / "app-0.5.15", root / "app-link");
    write_text(root / "app-notes.txt", "a regular file");
    write_text(root / "backup/x", "foreign");
    fs::create_directories(root / "current-old");

    tidy_layout_root(root, root / "app-0.5.16", "0.5.16");
    for (const char* stays : {"app-0.5.16", "app-0.5.17", "app-0.5.18", "current", "app-notes.txt", "backup",
                              "current-old", ".cv-update.lock"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(root / stays))) << stays;
    // symlink_status looks at the entry itself. The target of app-link is removed too, so a plain
    // exists() would report a leftover dangling link as gone.
    for (const char* goes : {"app-0.5.15", "app-0.5.17.5", "app-0.5.19", "app-link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / goes))) << goes;

    // With the lock held elsewhere nothing is touched.
    make_staged(root, "0.5.10");
    auto held = acquire_update_lock(root);
    ASSERT_TRUE(held);
    // 0.5.10 is neither running, current nor newest, so with a free lock it would go the way of
    // 0.5.15. `held` has to stay in scope across this call.
    tidy_layout_root(root, root / "app-0.5.16", "0.5.16");
    EXPECT_TRUE(fs::exists(root / "app-0.5.10"));
}

TEST(Housekeeping, ImageFolderKeepsOnlyTheNewestStagedImage) {
    TempHome t;
    fs::path dir = t.root() / "img";
    fs::path image = dir / "Corvesta.AppImage";
    for (const char* n : {"Corvesta.AppImage", "Corvesta.AppImage.cv-old", "Corvesta.AppImage.cv-new-0.5.18",
                          "Corvesta.AppImage.cv-new-0.5.19", "Corvesta.AppImage.cv-new-0.5.part",
                          "Corvesta.AppImage.cv-new-0.5.16", "Other.AppImage.cv-new-0.9"})
        write_text(dir / n, "x");
    tidy_image_folder(image, image, "0.5.17");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    // An exact set also catches files the call might add. 0.5.18 loses to 0.5.19, 0.5.16 is older
    // than the running 0.5.17, and the .part and .cv-old files go; the staged file of another
    // image is left alone.
    EXPECT_EQ(left, (std::set<std::string>{"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.19",
                                           "Other.AppImage.cv-new-0.9"}));

    // A new version running from its staged file keeps that file; the other staged ones go.
    write_text(dir / "Corvesta.AppImage.cv-new-0.5.20", "x");
    tidy_image_folder(image, dir / "Corvesta.AppImage.cv-new-0.5.20", "0.5.20");
    // Without clearing, 0.5.19 from the first listing would still be in the set and the comparison
    // would fail.
    left.clear();
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.20",
                                           "Other.AppImage.cv-new-0.9"}));
}

// The new version started from its staged image takes the image's place itself only when its
// installer is gone (the lock is free) and has not swapped already; the old image stays as
// ".cv-old".
TEST(Housekeeping, ANewImageTakesTheImagesPlaceWhenItsInstallerIsGone) {
    struct Case {
        const char* name;
        bool started_from_staged, staged_there, lock_held;
        const char* image_after;
    } cases[] = {
        {"installer gone", true, true, false, "new"},
        {"installer still holds the lock", true, true, true, "old"},
        {"already swapped by the installer", true, false, false, "old"},
        {"started from the image itself", false, true, false, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome t;
        fs::path dir = t.root() / "img";
        fs::path image = dir / "Corvesta.AppImage";
        fs::path staged = dir / "Corvesta.AppImage.cv-new-0.5.18";
        write_text(image, "old");
        // When the file is not written, APPIMAGE names a staged path that no longer exists, as
        // after a swap by the installer.
        if (c.staged_there) write_text(staged, "new");
        std::optional<UpdateLock> held;
        // The lock is taken on the image's folder and lives until the end of the iteration, so it
        // is still held during the hand-over call.
        if (c.lock_held) held.emplace(*acquire_update_lock(dir));
        ::setenv("APPIMAGE", (c.started_from_staged ? staged : image).c_str(), 1);
        adopt_image_after_hand_over();
        ::unsetenv("APPIMAGE");
        EXPECT_EQ(read_text(image), c.image_after);
        bool swapped = std::string(c.image_after) == "new";
        // A swap consumes the staged file; without one it stays if it was there, and no .cv-old
        // appears.
        EXPECT_EQ(fs::exists(staged), c.staged_there && !swapped);
        EXPECT_EQ(fs::exists(dir / "Corvesta.AppImage.cv-old"), swapped);
        if (swapped) {
            EXPECT_EQ(read_text(dir / "Corvesta.AppImage.cv-old"), "old");
        }
    }
}
