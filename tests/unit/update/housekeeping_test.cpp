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
    for (const char* goes : {"app-0.5.15", "app-0.5.17.5", "app-0.5.19", "app-link"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / goes))) << goes;

    // With the lock held elsewhere nothing is touched.
    make_staged(root, "0.5.10");
    auto held = acquire_update_lock(root);
    ASSERT_TRUE(held);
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
    tidy_image_folder(image, "0.5.17");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.19",
                                           "Other.AppImage.cv-new-0.9"}));
}
