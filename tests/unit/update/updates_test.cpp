// Self-update rules on real files in temporary folders: versions, the update record, install
// kinds, staged folders and images, the update lock, unpacking, the `current` switch, the wait
// for the boot marker with real child processes, and the start-up tidying.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "commands/update/housekeeping.hpp"
#include "commands/update/install.hpp"
#include "commands/update/layout.hpp"
#include "commands/update/record.hpp"
#include "commands/update/stage.hpp"
#include "core/app_state.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "core/shared_state.hpp"
#include "platform/net/http.hpp"
#include "support/quiet_desktop.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"
#include "support/zip_writer.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// Walks through a self-update in the order it happens: comparing versions, reading the record,
// recognising the install, staging and unpacking, switching `current`, waiting for the new
// launcher, and tidying up at the next start, with the related commands last. Tests that touch
// disk work in their own TempHome and share no files, so they can run in any order. make_staged
// supplies folders that pass verification, link_target reads a link without throwing, and mode_of
// reads permissions without following links. The last test goes through the command table instead
// of calling the update functions directly.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A complete staged folder for `version` with a marker that matches its files.
fs::path make_staged(const fs::path& root, const std::string& version, const std::string& sha = "") {
    fs::path dir = root / ("app-" + version);
    write_text(dir / "Corvesta", "#!/bin/sh\n");
    write_text(dir / "lib/x.so", "12345");
    // Totals are taken once both files are written: 2 files and 10 + 5 = 15 bytes. A file added to
    // the folder later makes the marker disagree.
    auto t = staged_dir_totals(dir);
    write_text(dir / ".cv-staged", fmt::format("sha256={}\nfiles={}\nbytes={}\n", sha, t->files, t->bytes));
    return dir;
}

// The error code form returns an empty path on failure, so a missing link gives "" and a readable
// mismatch in the test.
std::string link_target(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

}  // namespace

TEST(UpdateVersions, ComparisonTable) {
    struct Case {
        const char *candidate, *installed;
        bool newer;
    } cases[] = {
        {"0.5.18", "0.5.17", true},
        {"0.5.17.1", "0.5.17", true},
        {"0.5.17-beta", "0.5.17", false},
        {"0.6.0-rc1", "0.5.17", true},
        {" 0.5.18\t", "0.5.17", true},
        {"v0.6", "0.5.17", true},  // "v0" is not a number: 0, and 0.6 > 0.5.17
        {"1.0", "1", false},
        {"0.5.17+build.3", "0.5.16", false},
        {"0.5.17", "0.5.17", false},
        {"0.5.9", "0.5.17", false},
        {"+1", "0.9", true},
        {"99999999999999999999", "1", false},
    };
    // Comparison goes part by part from the left, with 0 for whatever is missing or not a number.
    // "0.5.17-beta" becomes 0.5.0 and is not newer than 0.5.17, while "0.6.0-rc1" is decided at
    // the second part, before its suffix matters. 9 is less than 17 because parts compare as
    // numbers and not as text.
    for (const auto& c : cases)
        EXPECT_EQ(version_is_newer(c.candidate, c.installed), c.newer)
            << c.candidate << " vs " << c.installed;
    // The gap between the two dots counts as a 0 in the middle, so the 2 stays in third place.
    EXPECT_EQ(split_version_numbers("1..2"), (std::vector<uint64_t>{1, 0, 2}));
    // The result has at least one number even for empty input.
    EXPECT_EQ(split_version_numbers(""), (std::vector<uint64_t>{0}));
}

TEST(UpdateRecord, ReadingRules) {
    auto m = parse_latest_manifest(
        R"({"version":"0.5.18","platforms":{"linux-x86_64":{"url":"https://x/a.zip","sha256":null},"win-x64":{"url":"u","extra":1}},"other":true})");
    ASSERT_TRUE(m) << m.error();
    // No notes in the record is a valid state, distinct from an empty text.
    EXPECT_EQ(m->notes, std::nullopt);
    // The pointer is null when the record has no entry for this system, so it is checked before
    // the lines below use it.
    ASSERT_NE(m->platform(), nullptr);
    EXPECT_EQ(m->platform()->sha256, std::nullopt);
    EXPECT_EQ(platform_version(*m), "0.5.18");  // the entry names none: the record's own

    auto own = parse_latest_manifest(
        R"({"version":"0.6.0","platforms":{"linux-x86_64":{"version":"0.5.16","url":"u"}}})");
    ASSERT_TRUE(own);
    // The record says 0.6.0, but the build for this system is at 0.5.16, and that is the number to
    // compare with the installed one.
    EXPECT_EQ(platform_version(*own), "0.5.16");

    // The parser is strict about structure, though it tolerates unknown keys: a duplicate key or
    // trailing text spoils the whole record, and an entry must have a url.
    for (const char* bad : {R"({"version":"1","version":"2"})", R"({"version":"1"} x)", R"({"platforms":{}})",
                            R"({"version":"1","platforms":{"linux-x86_64":{}}})", R"({"version":1})", "[]"})
        EXPECT_FALSE(parse_latest_manifest(bad)) << bad;
    auto none = parse_latest_manifest(R"({"version":"1"})");
    ASSERT_TRUE(none);
    // The record is still usable without platforms; having no build for this system is decided
    // later, from the empty map.
    EXPECT_TRUE(none->platforms.empty());
}

TEST(UpdateRecord, CheckErrorTexts) {
    // A parser's wording is recognised here and turned into a message that no build is published
    // yet.
    EXPECT_EQ(describe_update_check_error("missing field `platforms`"),
              "Для вашей системы сборка ещё не опубликована");
    // A failed send and a timeout give the player the same message, and the address does not
    // appear in it.
    EXPECT_EQ(describe_update_check_error(http::failure_text(http::Failure::Send, "https://h/x")),
              "Сервер обновлений недоступен");
    EXPECT_EQ(describe_update_check_error("operation timed out"), "Сервер обновлений недоступен");
    // An HTTP status is not hidden: it is appended to the general text.
    EXPECT_EQ(describe_update_check_error(http::status_failure_text(404)),
              "Не удалось проверить обновления: HTTP 404 Not Found");
    EXPECT_EQ(http::failure_text(http::Failure::Decode), "error decoding response body");
    // With an address given, the text ends in "for url (...)"; the decode text above was asked for
    // without one.
    EXPECT_EQ(http::failure_text(http::Failure::Body, "https://h/f"),
              "request or response body error for url (https://h/f)");
    EXPECT_EQ(http::status_failure_text(599), "HTTP 599 <unknown status code>");
}

TEST(InstallKinds, Classification) {
    struct Case {
        // The folder and the APPIMAGE value are passed in, so the table can cover systems and
        // paths that do not exist on the test machine.
        const char* dir;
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
    // The image path is considered first, then the folder: /opt/corvesta/app-1 is an AppImage with
    // a path set and a layout folder with a blank one. "currently" shows that `current` must be
    // the whole name, and /usr/libexec that /usr as such is not enough for a system package.
    for (const auto& c : cases) EXPECT_EQ(classify_install_dir(c.dir, c.appimage), c.kind) << c.dir;
    EXPECT_EQ(layout_dir_version("/r/app-0.5.18"), "0.5.18");
    // An empty version is no version, although the folder still counts as part of a layout.
    EXPECT_EQ(layout_dir_version("/r/app-"), std::nullopt);
    EXPECT_EQ(layout_dir_version("/r/current"), std::nullopt);
}

TEST(InstallKinds, ImageNames) {
    fs::path image = "/home/u/Corvesta.AppImage";
    fs::path staged = staged_image_path(image, "0.5.18");
    EXPECT_EQ(staged, "/home/u/Corvesta.AppImage.cv-new-0.5.18");
    // Path extension rules apply: in "cv-new-0.5.18" the extension is ".18", and that is what
    // ".part" replaces.
    EXPECT_EQ(partial_image_path(staged), "/home/u/Corvesta.AppImage.cv-new-0.5.part");
    // "7" has no dot, so everything from ".cv-new-" on is the extension and is replaced.
    EXPECT_EQ(partial_image_path(staged_image_path(image, "7")), "/home/u/Corvesta.AppImage.part");
    // The marker name drops ".AppImage", which gives the same marker for an image with and without
    // that extension.
    EXPECT_EQ(image_boot_marker(image), "/home/u/Corvesta.cv-boot-ok");
    EXPECT_EQ(image_boot_marker("/home/u/Corvesta"), "/home/u/Corvesta.cv-boot-ok");
}

TEST(InstallKinds, VersionMustBeOnePlainComponent) {
    // Letters, digits, dots, dashes, plus signs and underscores are accepted, up to 64 characters.
    for (const std::string& ok :
         {std::string("0.5.18"), std::string("1.0.0-rc.1+b7"), std::string("A_b"), std::string(64, '9')})
        EXPECT_TRUE(check_version_component(ok)) << ok;
    // A version becomes part of a folder and file name, so anything that could change the path is
    // refused: separators, "." and "..", an embedded NUL, and also blanks and non-ASCII letters.
    // The string with the NUL needs its length given, or it would end after "a".
    for (std::string bad :
         {std::string(""), std::string("."), std::string(".."), std::string("../x"), std::string("a/b"),
          std::string(65, '1'), std::string("1 2"), std::string("a\0b", 3), std::string("версия")}) {
        auto r = check_version_component(bad);
        EXPECT_FALSE(r) << bad;
    }
}

TEST(StagedFolders, MarkerRulesAndTotals) {
    TempHome t;
    // The checksum is written in capitals so that the lower-case comparison below tests something.
    fs::path dir = make_staged(t.root(), "0.5.18", "ABCDEF");
    // Without an expected checksum, the marker's own sum is not looked at.
    EXPECT_TRUE(verify_staged_dir(dir, std::nullopt));
    EXPECT_TRUE(verify_staged_dir(dir, "abcdef"));  // letter case ignored
    EXPECT_FALSE(verify_staged_dir(dir, "abcde"));  // length counts
    // Blanks around the expected value are not trimmed, unlike those around keys in the marker.
    EXPECT_FALSE(verify_staged_dir(dir, " abcdef"));

    auto totals = staged_dir_totals(dir);
    ASSERT_TRUE(totals);
    EXPECT_EQ(totals->files, 2u);  // the marker is not counted; a deeper one would be
    // A link counts as itself, not as what it points to.
    fs::create_symlink("/etc/passwd", dir / "lib/link");
    // One more entry is counted for the link: 2 files become 3.
    EXPECT_EQ(staged_dir_totals(dir)->files, 3u);
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));  // the marker no longer matches

    // CRLF, blanks, '+', repeated keys (the last wins, also when it reads as absent).
    auto now = staged_dir_totals(dir);
    write_text(dir / ".cv-staged",
               fmt::format("junk line\r\n files = +{}\r\nbytes={}\nsha256=\n", now->files, now->bytes));
    // The line without "=" is skipped, the blank before "files" is trimmed, and "+3" reads as 3.
    EXPECT_TRUE(verify_staged_dir(dir, std::nullopt));
    EXPECT_TRUE(verify_staged_dir(dir, ""));
    write_text(dir / ".cv-staged", fmt::format("files={}\nbytes={}\nbytes=x\n", now->files, now->bytes));
    // A later bytes line replaces the good one even though it cannot be read, which leaves the
    // marker without a size.
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));
    // The counts below are reduced by this file, 1 entry and 10 bytes, so they still agree with
    // the folder. What fails the check is the absent launcher.
    fs::remove(dir / "Corvesta");
    write_text(dir / ".cv-staged", fmt::format("files={}\nbytes={}\n", now->files - 1, now->bytes - 10));
    EXPECT_FALSE(verify_staged_dir(dir, std::nullopt));  // no executable
}

TEST(StagedFolders, NewestScans) {
    TempHome t;
    fs::path root = t.root() / "root";
    make_staged(root, "0.5.18");
    make_staged(root, "0.5.20");
    make_staged(root, "0.5.16");  // older than installed
    // The highest version in the folder, but incomplete; a scan by name alone would wrongly pick
    // it.
    write_text(root / "app-0.5.30/Corvesta", "no marker");
    // Of 0.5.18 and 0.5.20, both newer than 0.5.17, the higher one is returned.
    EXPECT_EQ(find_staged_layout_version(root, "0.5.17"), "0.5.20");
    // Once 0.5.20 itself is installed there is nothing left to offer.
    EXPECT_EQ(find_staged_layout_version(root, "0.5.20"), std::nullopt);
    EXPECT_EQ(find_staged_layout_version(t.root() / "missing", "0.5.17"), std::nullopt);

    fs::path img = t.root() / "img/Corvesta.AppImage";
    for (const char* n : {"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.18",
                          "Corvesta.AppImage.cv-new-0.5.19", "Corvesta.AppImage.cv-new-0.5.part",
                          "Corvesta.AppImage.cv-new-0.5.16", "Corvesta.AppImage.cv-new-0.5.25.part"})
        write_text(img.parent_path() / n, "x");
    // Unfinished downloads end in .part and are skipped whatever number stands before it, so
    // 0.5.25.part does not beat 0.5.19.
    EXPECT_EQ(find_staged_appimage_version(img, "0.5.17"), "0.5.19");
}

TEST(UpdateLock, ExcludesASecondHolderUntilClosed) {
    TempHome t;
    // Both results are kept in variables, so the first lock is still held when the second is asked
    // for.
    auto first = acquire_update_lock(t.root());
    ASSERT_TRUE(first) << first.error();
    auto second = acquire_update_lock(t.root());
    // Refusal is immediate and comes with a text for the player; the call does not wait for the
    // lock.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Обновление уже идёт в другом окне лаунчера — дождитесь, пока оно закончится");
    // After an explicit release the next attempt succeeds, even though `first` is still in scope.
    first->release();
    EXPECT_TRUE(acquire_update_lock(t.root()));
    EXPECT_FALSE(acquire_update_lock(t.root() / "missing"));
    // The lock file is left in place, so code that lists the folder has to expect it.
    EXPECT_TRUE(fs::exists(t.root() / ".cv-update.lock"));
}

TEST(UpdateEntry, SafeFormsBeforeAnythingIsFetched) {
    // Builds a record with one entry for this system, so that each row below can spoil a single
    // field.
    auto record = [](const std::string& version, const std::string& url, std::optional<std::string> sha) {
        LatestManifest m;
        m.version = version;
        m.platforms["linux-x86_64"] = PlatformAsset{std::nullopt, url, sha};
        return m;
    };
    std::string sha(64, 'a');
    EXPECT_TRUE(checked_platform_entry(record("0.5.18", "https://cdn/x.zip", sha)));
    // Neither the scheme nor the checksum depends on letter case.
    EXPECT_TRUE(checked_platform_entry(record("0.5.18", "HTTPS://cdn/x.zip", std::string(64, 'F'))));
    struct Bad {
        LatestManifest m;
        std::string starts;
    } bad[] = {
        {record("0.5.18", "https://cdn/x.zip", std::nullopt), "В записи обновления нет контрольной суммы"},
        {record("0.5.18", "https://cdn/x.zip", std::string(63, 'a')),
         "В записи обновления нет контрольной суммы"},
        {record("0.5.18", "https://cdn/x.zip", std::string(64, 'g')),
         "В записи обновления нет контрольной суммы"},
        {record("0.5.18", "http://cdn/x.zip", sha), "Файл обновления должен скачиваться по https"},
        {record("0.5.18", "file:///etc/passwd", sha), "Файл обновления должен скачиваться по https"},
        {record("../../evil", "https://cdn/x.zip", sha), "Версия в записи обновления не годится"},
    };
    // The rows cover three failures: a checksum that is not 64 hex digits, an address that is not
    // https, and a version that is not a plain path component. Each has its own opening text.
    for (const auto& b : bad) {
        auto r = checked_platform_entry(b.m);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(b.starts)) << r.error();
    }
    LatestManifest other;
    other.version = "0.5.18";
    // A record with an otherwise good entry for another system must not be used here.
    other.platforms["win-x64"] = PlatformAsset{std::nullopt, "https://x", sha};
    EXPECT_EQ(checked_platform_entry(other).error(), "Для вашей системы сборка ещё не опубликована");
}

TEST(Unpack, ModesFoldersAndDataOfARealArchive) {
    TempHome t;
    fs::path dir = t.root() / "app";
    // The unpacker gets a folder that exists already; creating it is the caller's part.
    fs::create_directories(dir);
    auto bytes = read_text(fs::path(CORVESTA_FIXTURES_DIR) / "updates/python-made.zip");
    ASSERT_TRUE(unpack_update_archive(bytes, dir));
    EXPECT_EQ(mode_of(dir / "Corvesta"), 0755u);
    // Owner-only permissions from the archive are kept and not widened to a default.
    EXPECT_EQ(mode_of(dir / "lib/data.bin"), 0600u);
    EXPECT_EQ(read_text(dir / "lib/data.bin").size(), 256u * 40);
    EXPECT_EQ(read_text(dir / "stored.txt"), "stored bytes\n");

    // Hand-made: setuid and group/other write never survive; MS-DOS entries read as 0664/0444;
    // zero attributes keep the creation bits; a/../b is the folder's b.
    fs::path d2 = t.root() / "app2";
    // The umask set next decides the mode of the entry that carries no attributes, so it has to be
    // fixed before unpacking.
    fs::create_directories(d2);
    ::umask(022);
    std::string zip = zip_archive({
        unix_item("suid", "s", 04755),
        unix_item("open", "o", 0777).deflated(),
        dos_item("dos", "d"),
        dos_item("dos-ro", "r", 0x21),
        dos_item("sub/", ""),
        unix_item("a/../b", "bee", 0644),
        unix_item("link", "/etc/passwd", 0120777),
    });
    // Set-id and write bits for group and others are cleared: 04755 and 0777 both end up as 0755.
    ASSERT_TRUE(unpack_update_archive(zip, d2));
    EXPECT_EQ(mode_of(d2 / "suid"), 0755u);
    EXPECT_EQ(mode_of(d2 / "open"), 0755u);
    EXPECT_EQ(mode_of(d2 / "dos"), 0644u);  // attrs 0: as created under the umask
    EXPECT_EQ(mode_of(d2 / "dos-ro"), 0444u);
    EXPECT_TRUE(fs::is_directory(d2 / "sub"));
    // The ".." is resolved inside the target, so the name is accepted; a name that climbs above
    // the target is refused in the next test.
    EXPECT_EQ(read_text(d2 / "b"), "bee");
    EXPECT_TRUE(fs::is_directory(d2 / "a"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d2 / "link")));  // never a link
    // A link entry stores its target as data, and that data is written as plain text.
    EXPECT_EQ(read_text(d2 / "link"), "/etc/passwd");
}

TEST(Unpack, HostileNamesStopWithNothingOutside) {
    struct Case {
        // Two spellings are needed because the error must show the NUL visibly, as a backslash
        // followed by 0.
        std::string name, shown;
    } cases[] = {
        {"../evil", "../evil"},
        {"/etc/x", "/etc/x"},
        {"a/../../x", "a/../../x"},
        {std::string("ok\0/../../nul", 13), "ok\\0/../../nul"},
        {std::string("nul\0name", 8), "nul\\0name"},
    };
    for (const auto& c : cases) {
        TempHome t;
        // Two levels deep, so that a file that climbed out would land within the temporary home.
        fs::path dir = t.root() / "stage/app";
        fs::create_directories(dir);
        std::string zip = zip_archive(
            {unix_item("first", "1", 0644), unix_item(c.name, "bad", 0644), unix_item("after", "2", 0644)});
        auto r = unpack_update_archive(zip, dir);
        // One bad name fails the whole call; it is not skipped in favour of the entries after it.
        ASSERT_FALSE(r) << c.shown;
        EXPECT_EQ(r.error(), "небезопасный путь в архиве: " + c.shown);
        // What was unpacked before the refusal is not removed, so a caller cannot take an existing
        // folder for a complete one.
        EXPECT_TRUE(fs::exists(dir / "first"));
        EXPECT_FALSE(fs::exists(dir / "after"));
        // From stage/app, "../evil" would be stage/evil and "a/../../x" would be stage/x.
        EXPECT_FALSE(fs::exists(t.root() / "stage/evil"));
        EXPECT_FALSE(fs::exists(t.root() / "stage/x"));
        EXPECT_FALSE(fs::exists("/etc/x"));
        EXPECT_FALSE(fs::exists(dir / "nul"));
        EXPECT_FALSE(fs::exists(dir / "ok"));
    }
}

TEST(Unpack, BrokenEntriesAndTheSizeCap) {
    TempHome t;
    int n = 0;
    // The counter gives each archive its own empty folder, and the cap can be lowered so that the
    // limit is reached with small data.
    auto run = [&](const std::vector<ZipItem>& items, uint64_t cap = kMaxUnpackedBytes) {
        fs::path dir = t.root() / fmt::format("d{}", ++n);
        fs::create_directories(dir);
        return unpack_update_archive(zip_archive(items), dir, cap);
    };
    // 5000 equal bytes go through compression and back under the default cap, as the good case.
    EXPECT_TRUE(run({dos_item("f", std::string(5000, 'z')).deflated()}));
    auto crc = run({dos_item("f", "abc").broken_crc()});
    ASSERT_FALSE(crc);
    EXPECT_TRUE(crc.error().starts_with("записать ")) << crc.error();
    // The cause is named in the text, so a damaged archive can be told from a full disk.
    EXPECT_NE(crc.error().find("CRC-32"), std::string::npos);
    auto enc = run({dos_item("ok", "1"), dos_item("f", "abc").encrypted()});
    ASSERT_FALSE(enc);
    // The number is the entry's position counted from 0, so the second entry is 1.
    EXPECT_TRUE(enc.error().starts_with("запись 1: ")) << enc.error();
    auto method = run({dos_item("f", "abc").method(14)});
    ASSERT_FALSE(method);
    // An unsupported compression method is refused when the entry is opened, with the same form of
    // message as an encrypted one.
    EXPECT_TRUE(method.error().starts_with("запись 0: ")) << method.error();
    auto big =
        run({dos_item("a", std::string(600, 'a')), dos_item("b", std::string(600, 'b')).deflated()}, 1000);
    // 600 bytes fit and the next 600 pass the limit of 1000, so the running total is what is
    // checked. The second entry is tiny in its compressed form, so the size stored in the archive
    // would not have shown this.
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("записать ")) << big.error();
    EXPECT_NE(big.error().find("больше 1000 байт"), std::string::npos) << big.error();

    fs::path dir = t.root() / "notzip";
    fs::create_directories(dir);
    auto junk = unpack_update_archive("this is not a zip archive at all", dir);
    ASSERT_FALSE(junk);
    // The archive itself is rejected, so there is no entry number in the message.
    EXPECT_TRUE(junk.error().starts_with("не архив: ")) << junk.error();
}

TEST(CurrentLink, SwitchAndRollback) {
    TempHome t;
    fs::path root = t.root() / "root";
    fs::create_directories(root / "app-0.5.17");
    fs::create_directories(root / "app-0.5.18");
    fs::path link = root / "current";

    // No `current` yet: made; a leftover current-new goes first.
    fs::create_symlink("/nowhere", root / "current-new");
    // The new link is prepared under the name current-new, so a leftover there has to be cleared
    // first; its dead target must not matter.
    ASSERT_TRUE(switch_current_link(link, root / "app-0.5.18"));
    EXPECT_EQ(link_target(link), (root / "app-0.5.18").string());
    // Looks at the link and not at its target, which never existed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current-new")));
    // The rollback gets the earlier target from the caller and points `current` back at it.
    rollback_current_link(link, root / "app-0.5.17");
    EXPECT_EQ(link_target(link), (root / "app-0.5.17").string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current-old")));
    // With no earlier target known, the rollback leaves the link as it is and does not remove it.
    rollback_current_link(link, std::nullopt);
    EXPECT_EQ(link_target(link), (root / "app-0.5.17").string());

    // remove_link_or_dir never deletes content.
    write_text(root / "full/file", "x");
    // A folder with content is refused, so the call can be used for cleaning up without the risk
    // of losing files.
    EXPECT_FALSE(remove_link_or_dir(root / "full"));
    EXPECT_TRUE(fs::exists(root / "full/file"));
    // Nothing to remove counts as done.
    EXPECT_TRUE(remove_link_or_dir(root / "absent"));
}

TEST(CurrentLink, RollbackPutsARealCurrentFolderBack) {
    TempHome t;
    fs::path root = t.root() / "root";
    write_text(root / "current/Corvesta", "old launcher");
    fs::create_directories(root / "app-0.5.18");
    fs::path link = root / "current";
    // A real folder cannot be replaced like a link, so it is renamed to current-old first and the
    // link takes its place.
    ASSERT_TRUE(switch_current_link(link, root / "app-0.5.18"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(root / "current-old/Corvesta"), "old launcher");
    // While the non-empty current-old folder exists, a further switch is refused.
    auto again = switch_current_link(link, root / "app-0.5.18");
    // Clearing current-old would mean deleting the old launcher, so the switch fails instead and
    // leaves the link in place.
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("не удалось убрать прежний стык: ")) << again.error();
    EXPECT_TRUE(fs::is_symlink(link));

    // An earlier target equal to the link's own path means that `current` was a real folder. The
    // link is then removed and current-old renamed back, so the launcher is found at its old place
    // again.
    rollback_current_link(link, root / "current");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_text(link / "Corvesta"), "old launcher");
    // The folder was moved and not copied, so nothing blocks a later switch.
    EXPECT_FALSE(fs::exists(root / "current-old"));
}

TEST(BootWait, MarkerExitAndSilenceWithRealChildren) {
    TempHome t;
    fs::path marker = t.root() / ".cv-boot-ok";
    // Writes a shell script and makes it executable, so a real process with known behaviour stands
    // in for the launcher.
    auto script = [&](const std::string& name, const std::string& body) {
        fs::path p = t.root() / name;
        write_text(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    // The script finds the marker path in the CORVESTA_BOOT_OK variable set by the spawn call. It
    // writes the marker after 0.3 seconds, which makes the wait poll, and its arguments after
    // that.
    fs::path writes =
        script("writes", "sleep 0.3\nprintf ok > \"$CORVESTA_BOOT_OK\"\nprintf '%s|' \"$@\" > \"$0.args\"\n");
    auto child = spawn_new_launcher(writes, {"--one", "two words"}, marker);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(wait_boot_ok(*child, marker, 5s));
    // A successful wait removes the marker; the next children use the same path and would
    // otherwise seem to have started.
    EXPECT_FALSE(fs::exists(marker));
    ::waitpid(*child, nullptr, 0);
    // Read after the child has ended, since the file is written later than the marker.
    EXPECT_EQ(read_text(t.root() / "writes.args"), "--one|two words|");

    auto quits = spawn_new_launcher(script("quits", "exit 3\n"), {}, marker);
    ASSERT_TRUE(quits);
    // The child ends long before the 5 seconds are over, and its exit code 3 appears in the
    // message.
    EXPECT_EQ(wait_boot_ok(*quits, marker, 5s).error(),
              "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию");

    // With exec the sleeping program keeps the spawned pid, so killing that pid ends it for good.
    auto hangs = spawn_new_launcher(script("hangs", "exec sleep 30\n"), {}, marker);
    ASSERT_TRUE(hangs);
    auto start = std::chrono::steady_clock::now();
    // Still running but silent is a different failure from an early exit and has its own text.
    EXPECT_EQ(wait_boot_ok(*hangs, marker, 400ms).error(),
              "Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ::kill(*hangs, SIGKILL);
    ::waitpid(*hangs, nullptr, 0);

    auto missing = spawn_new_launcher(t.root() / "no-such-launcher", {}, marker);
    ASSERT_FALSE(missing);
    // The error number 2 of a missing file comes back from the spawn, so there is no child to wait
    // for.
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST(Housekeeping, VersionFoldersKeepRunningCurrentAndNewestStaged) {
    TempHome t;
    fs::path root = t.root() / "root";
    make_staged(root, "0.5.15");
    make_staged(root, "0.5.16");
    make_staged(root, "0.5.17");
    make_staged(root, "0.5.18");
    make_staged(root, "0.5.17.5");
    // Higher than all the others but without a marker, so it counts as unfinished and is removed
    // instead of being kept as the newest.
    write_text(root / "app-0.5.19/Corvesta", "no marker");
    fs::create_symlink(root / "app-0.5.17", root / "current");
    // A link with the "app-" prefix is no version folder; the link is removed.
    fs::create_symlink(root / "app-0.5.15", root / "app-link");
    write_text(root / "app-notes.txt", "a regular file");
    write_text(root / "backup/x", "foreign");
    fs::create_directories(root / "current-old");

    // The running folder is protected by its path, 0.5.17 by being the target of `current`, and
    // 0.5.18 by being the newest complete one. Entries that are not app- folders or links, such as
    // backup and app-notes.txt, are left alone.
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
    // The call returns without an error or a wait when the lock is taken. 0.5.10 would otherwise
    // be removed, as 0.5.15 was above.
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
    // With 0.5.17 running, 0.5.19 is the one staged image worth keeping: 0.5.18 is beaten by it
    // and 0.5.16 is out of date.
    tidy_image_folder(image, "0.5.17");
    // Directory order is not defined, so the names are collected in a set before comparing.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"Corvesta.AppImage", "Corvesta.AppImage.cv-new-0.5.19",
                                           "Other.AppImage.cv-new-0.9"}));
}

TEST(UpdateCommands, SetUpdateRequiredStoresTheFlag) {
    AppState state;
    RecordingSink sink;
    test::QuietDesktop desktop;
    CommandContext ctx{state, sink, desktop};
    // Looked up by its name, as a caller would do it, so a renamed or unregistered command fails
    // here.
    const CommandEntry* entry = command_table().find("set_update_required");
    ASSERT_NE(entry, nullptr);
    // The mode is part of the contract: a Sync handler has stored the flag by the time it returns.
    EXPECT_EQ(entry->mode, CommandMode::Sync);
    json on = {{"required", true}};
    ASSERT_TRUE(entry->fn(Args(on, entry->name), ctx));
    EXPECT_TRUE(state.get<UpdateRequired>().required.load());
    // The flag is true at this point, so a handler that reset it on bad input would be noticed.
    // The string "yes" is refused and not converted.
    json wrong = {{"required", "yes"}};
    EXPECT_FALSE(entry->fn(Args(wrong, entry->name), ctx));
    EXPECT_TRUE(state.get<UpdateRequired>().required.load());  // left unchanged
    json off = {{"required", false}};
    ASSERT_TRUE(entry->fn(Args(off, entry->name), ctx));
    // Clearing the flag works too, so it does not latch once set.
    EXPECT_FALSE(state.get<UpdateRequired>().required.load());
    EXPECT_EQ(command_table().find("staged_launcher_update")->mode, CommandMode::Sync);
    // The unit-test binary is no installed copy: nothing staged, never a rejection.
    auto staged = command_table()
                      .find("staged_launcher_update")
                      ->fn(Args(json::object(), "staged_launcher_update"), ctx);
    // The call succeeds with a JSON null, so the caller can tell "nothing staged" from a failure.
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->is_null());
}
