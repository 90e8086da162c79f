// The install layout on real files in temporary folders: install kinds, staged folders and
// images, the update lock.
#include <gtest/gtest.h>

#include "commands/update/layout.hpp"
#include "support/temp_home.hpp"
#include "unit/update/staged_folder.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace corvesta::test;
using namespace std::chrono_literals;

// Checks how the updater reads its surroundings from names and small files: which kind of install
// a folder is, which version a folder or image name carries, whether a staged folder is complete,
// and who holds the update lock. The naming tests need no files; the staged-folder and lock tests
// work in a temporary home, where make_staged writes a folder whose marker agrees with its
// content. Tests then alter one thing at a time and ask again. APPIMAGE is process-wide, so the
// test that sets it also clears it.
TEST(InstallKinds, Classification) {
    struct Case {
        const char* dir;
        // nullopt stands for a variable that is not set; a blank value must behave the same way.
        std::optional<std::string> appimage;
        InstallKind kind;
    } cases[] = {
        {"/opt/corvesta/app-0.5.17", std::nullopt, InstallKind::Layout},
        {"/opt/corvesta/CURRENT", std::nullopt, InstallKind::Layout},
        {"/opt/corvesta/app-", std::nullopt, InstallKind::Layout},
        {"/opt/corvesta/App-1", std::nullopt, InstallKind::Unmanaged},
        {"/opt/corvesta/currently", std::nullopt, InstallKind::Unmanaged},
        {"/opt/corvesta/app-1", std::string(" /x/C.AppImage "), InstallKind::AppImage},
        {"/opt/corvesta/app-1", std::string(" \t"), InstallKind::Layout},
        {"/Applications/C.app/Contents/MacOS", std::nullopt, InstallKind::MacBundle},
        {"/usr/bin", std::nullopt, InstallKind::SystemPackage},
        {"/usr/lib/corvesta", std::nullopt, InstallKind::SystemPackage},
        {"/usr/local/bin", std::nullopt, InstallKind::SystemPackage},
        {"/usr/libexec/corvesta", std::nullopt, InstallKind::Unmanaged},
        {"/home/u/bin", std::nullopt, InstallKind::Unmanaged},
    };
    // A non-blank image path wins over the folder name, even for app-1. "current" matches in any
    // letter case as a whole name, while the "app-" prefix is case-sensitive, so App-1 is
    // unmanaged.
    for (const auto& c : cases) EXPECT_EQ(classify_install_dir(c.dir, c.appimage), c.kind) << c.dir;
    EXPECT_EQ(layout_dir_version("/r/app-0.5.18"), "0.5.18");
    // A bare "app-" is still classified as a layout folder above, but it yields no version.
    EXPECT_EQ(layout_dir_version("/r/app-"), std::nullopt);
    EXPECT_EQ(layout_dir_version("/r/current"), std::nullopt);
}

// This test's own program runs from the build folder, an unmanaged copy: the refusal sends the
// player to the copy the desktop's application menu starts.
TEST(InstallKinds, AnUnmanagedCopyNamesTheApplicationMenu) {
    ASSERT_EQ(detect_install_kind(), InstallKind::Unmanaged);
    auto root = resolve_install_root();
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(),
              "Лаунчер запущен не из установленной копии, а такая копия сама не обновляется. Запустите "
              "Corvesta из меню приложений или скачайте установщик с сайта Corvesta.");
}

TEST(InstallKinds, ImageNames) {
    fs::path image = "/home/u/Corvesta.AppImage";
    fs::path staged = staged_image_path(image, "0.5.18");
    EXPECT_EQ(staged, "/home/u/Corvesta.AppImage.cv-new-0.5.18");
    // The last extension is replaced, not appended: ".18" becomes ".part". Staged 0.5.18 and
    // 0.5.19 therefore share one partial name.
    EXPECT_EQ(partial_image_path(staged), "/home/u/Corvesta.AppImage.cv-new-0.5.part");
    // With a version without dots the last extension is ".cv-new-7" as a whole, so the partial
    // name loses the staged prefix too.
    EXPECT_EQ(partial_image_path(staged_image_path(image, "7")), "/home/u/Corvesta.AppImage.part");
    EXPECT_EQ(image_boot_marker(image), "/home/u/Corvesta.cv-boot-ok");
    // A name without an extension gets the marker suffix appended, so both spellings share one
    // marker.
    EXPECT_EQ(image_boot_marker("/home/u/Corvesta"), "/home/u/Corvesta.cv-boot-ok");

    // A new version started from its staged file finds the image by the name's rule.
    struct Case {
        const char* file;
        std::optional<fs::path> image;
    } cases[] = {
        {"/home/u/Corvesta.AppImage.cv-new-0.5.18", fs::path("/home/u/Corvesta.AppImage")},
        {"/home/u/My Corvesta.cv-new-1.cv-new-2", fs::path("/home/u/My Corvesta.cv-new-1")},
        {"/home/u/Corvesta.AppImage.cv-new-0.5.part", std::nullopt},
        {"/home/u/Corvesta.AppImage.cv-new-", std::nullopt},
        {"/home/u/Corvesta.AppImage.cv-new-..", std::nullopt},
        {"/home/u/.cv-new-0.5.18", std::nullopt},
        {"/home/u/Corvesta.AppImage", std::nullopt},
        {"/home/u/Corvesta.AppImage.cv-new-0.5.18/", std::nullopt},
    };
    // The split is at the last ".cv-new-", so an image whose own name contains that text is still
    // found. A .part file, an empty or ".." version, an empty image name and a trailing slash all
    // give nothing.
    for (const auto& c : cases) EXPECT_EQ(image_of_staged(c.file), c.image) << c.file;
}

TEST(InstallKinds, TheImageOfANewVersionStartedFromItsStagedFile) {
    struct Case {
        std::string appimage, image;
    } cases[] = {
        {"/a/Corvesta.AppImage.cv-new-99.0.0", "/a/Corvesta.AppImage"},
        {"/a/Corvesta.AppImage", "/a/Corvesta.AppImage"},
        {"/a/Corvesta.AppImage.cv-new-99.0.part", "/a/Corvesta.AppImage.cv-new-99.0.part"},
    };
    for (const auto& c : cases) {
        ::setenv("APPIMAGE", c.appimage.c_str(), 1);
        // appimage_path maps a staged file back to its image, while running_image_file keeps the
        // name as started. A .part name is not a staged one, so it counts as the image itself.
        EXPECT_EQ(appimage_path(), fs::path(c.image)) << c.appimage;
        EXPECT_EQ(running_image_file(), fs::path(c.appimage));
    }
    ::unsetenv("APPIMAGE");
    // Checked after the variable is cleared: without it there is no image to name, and the call
    // fails instead of returning an empty path.
    EXPECT_EQ(appimage_path().error(), "Лаунчер запущен не из AppImage");
}

TEST(InstallKinds, VersionMustBeOnePlainComponent) {
    // 64 characters is the longest accepted form; 65 is refused below.
    for (const std::string& ok :
         {std::string("0.5.18"), std::string("1.0.0-rc.1+b7"), std::string("A_b"), std::string(64, '9')})
        EXPECT_TRUE(check_version_component(ok)) << ok;
    // The explicit length keeps the NUL inside the string. Without it the value would be just "a",
    // which is a valid component.
    for (std::string bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
          std::string(65, '1'), std::string("1 2"), std::string("a\0b", 3), std::string("версия")}) {
        auto r = check_version_component(bad);
        EXPECT_FALSE(r) << bad;
    }
}

TEST(StagedFolders, MarkerRulesAndTotals) {
    TempHome t;
    // The two files hold 10 and 5 bytes, so the marker says files=2 and bytes=15.
    fs::path dir = make_staged(t.root(), "0.5.18", "ABCDEF");
    // nullopt means no checksum to compare with, so the counts and the executable decide.
    EXPECT_TRUE(verify_staged_dir(dir, std::nullopt));
    EXPECT_TRUE(verify_staged_dir(dir, "abcdef"));  // letter case ignored
    EXPECT_FALSE(verify_staged_dir(dir, "abcde"));  // length counts
    EXPECT_FALSE(verify_staged_dir(dir, " abcdef"));

    auto totals = staged_dir_totals(dir);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->files, 2u);  // the marker is not counted; a deeper one would be
    // A link counts as itself, not as what it points to.
    fs::create_symlink("/etc/passwd", dir / "lib/link");
    EXPECT_EQ(staged_dir_totals(dir)->files, 3u);
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));  // the marker no longer matches

    // CRLF, blanks, '+', repeated keys (the last wins, also when it reads as absent).
    auto now = staged_dir_totals(dir);
    write_text(dir / ".cv-staged",
               fmt::format("junk line\r\n files = +{}\r\nbytes={}\nsha256=\n", now->files, now->bytes));
    EXPECT_TRUE(verify_staged_dir(dir, std::nullopt));
    EXPECT_TRUE(verify_staged_dir(dir, ""));
    write_text(dir / ".cv-staged", fmt::format("files={}\nbytes={}\nbytes=x\n", now->files, now->bytes));
    // The second bytes line wins and is not a number, so the correct first one does not help.
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));
    fs::remove(dir / "Corvesta");
    // The removed file was 10 bytes long. Lowering both totals keeps the marker correct, so the
    // missing executable is the sole reason to refuse.
    write_text(dir / ".cv-staged", fmt::format("files={}\nbytes={}\n", now->files - 1, now->bytes - 10));
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));  // no executable
}

TEST(StagedFolders, NewestScans) {
    TempHome t;
    fs::path root = t.root() / "root";
    make_staged(root, "0.5.18");
    make_staged(root, "0.5.20");
    make_staged(root, "0.5.16");  // older than installed
    write_text(root / "app-0.5.30/Corvesta", "no marker");
    // 0.5.30 is the highest number but has no marker, so the scan passes over it.
    EXPECT_EQ(find_staged_layout_version(root, "0.5.17"), "0.5.20");
    // A staged version has to be strictly newer; one equal to the installed version is not
    // offered.
    EXPECT_EQ(find_staged_layout_version(root, "0.5.20"), std::nullopt);
    // A missing folder means nothing is staged, not an error.
    EXPECT_EQ(find_staged_layout_version(t.root() / "missing", "0.5.17"), std::nullopt);

    fs::path img = t.root() / "img/Corvesta.AppImage";
    for (const char* n : {"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.18",
                          "Corvesta.AppImage.cv-new-0.5.19", "Corvesta.AppImage.cv-new-0.5.part",
                          "Corvesta.AppImage.cv-new-0.5.16", "Corvesta.AppImage.cv-new-0.5.25.part"})
        write_text(img.parent_path() / n, "x");
    // Images have no marker file, so the name decides: 0.5.25.part would be the highest but is an
    // unfinished download, and 0.5.16 is older than the installed version.
    EXPECT_EQ(find_staged_appimage_version(img, "0.5.17"), "0.5.19");
}

TEST(UpdateLock, ExcludesASecondHolderUntilClosed) {
    TempHome t;
    auto first = acquire_update_lock(t.root());
    ASSERT_TRUE(first) << first.error();
    // The second attempt comes from the same thread and is refused too, so the lock belongs to the
    // handle and not to the process.
    auto second = acquire_update_lock(t.root());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Обновление уже идёт в другом окне лаунчера — дождитесь, пока оно закончится");
    first->release();
    EXPECT_TRUE(acquire_update_lock(t.root()));
    // The folder is not created for the sake of the lock; a missing one makes the call fail.
    EXPECT_FALSE(acquire_update_lock(t.root() / "missing"));
    // The file outlives the release. Its presence says nothing about whether the lock is held.
    EXPECT_TRUE(fs::exists(t.root() / ".cv-update.lock"));
}
