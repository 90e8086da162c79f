// Staging an update: the platform entry is checked before anything is fetched, and the archive
// unpacks with its modes and folders, or stops with nothing outside the target.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "commands/update/stage.hpp"
#include "support/temp_home.hpp"
#include "support/zip_writer.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// Covers the way from a manifest record to files on disk: the entry check refuses a record by its
// version, address or checksum, and the unpacker writes an in-memory zip into a folder that
// already exists. Most archives are built in the test by zip_archive, so one entry at a time can
// be made odd. The unpacker works entry by entry and stops at the first bad one, leaving earlier
// files in place, which is why the tests look at the folder as well as at the error. mode_of uses
// lstat and keeps the set-id bits, so neither a link nor a setuid file can hide.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(UpdateEntry, SafeFormsBeforeAnythingIsFetched) {
    auto record = [](const std::string& version, const std::string& url, std::optional<std::string> sha) {
        LatestManifest m;
        m.version = version;
        // The entry names no version of its own, so the record's version is the one checked.
        m.platforms["linux-x86_64"] = PlatformAsset{std::nullopt, url, sha};
        return m;
    };
    std::string sha(64, 'a');
    EXPECT_TRUE(checked_platform_entry(record("0.5.18", "https://cdn/x.zip", sha)));
    // The scheme and the hex digits are both accepted in upper case.
    EXPECT_TRUE(checked_platform_entry(record("0.5.18", "HTTPS://cdn/x.zip", std::string(64, 'F'))));
    struct Bad {
        LatestManifest m;
        // Each row spoils one field of a good record: the checksum is absent, one digit short or
        // not hex, the address is not https, or the version would climb out of the folder.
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
    for (const auto& b : bad) {
        auto r = checked_platform_entry(b.m);
        ASSERT_FALSE(r);
        // Just the start of the text is compared, so the messages may carry further detail.
        EXPECT_TRUE(r.error().starts_with(b.starts)) << r.error();
    }
    LatestManifest other;
    other.version = "0.5.18";
    other.platforms["win-x64"] = PlatformAsset{std::nullopt, "https://x", sha};
    // Address and checksum are valid here, so the missing entry for this system is what stops it.
    EXPECT_EQ(checked_platform_entry(other).error(), "Для вашей системы сборка ещё не опубликована");
}

TEST(Unpack, ModesFoldersAndDataOfARealArchive) {
    TempHome t;
    fs::path dir = t.root() / "app";
    fs::create_directories(dir);
    auto bytes = read_text(fs::path(CORVESTA_FIXTURES_DIR) / "updates/python-made.zip");
    ASSERT_TRUE(unpack_update_archive(bytes, dir));
    EXPECT_EQ(mode_of(dir / "Corvesta"), 0755u);
    EXPECT_EQ(mode_of(dir / "lib/data.bin"), 0600u);
    // The exact size, 10240 bytes, shows that the data was written to its end.
    EXPECT_EQ(read_text(dir / "lib/data.bin").size(), 256u * 40);
    EXPECT_EQ(read_text(dir / "stored.txt"), "stored bytes\n");

    // Hand-made: setuid and group/other write never survive; MS-DOS entries read as 0664/0444;
    // zero attributes keep the creation bits; a/../b is the folder's b.
    fs::path d2 = t.root() / "app2";
    // The umask is fixed before unpacking because the entry without attributes depends on it: 0666
    // less 022 gives the 0644 expected below. It applies to the whole process.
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
    ASSERT_TRUE(unpack_update_archive(zip, d2));
    EXPECT_EQ(mode_of(d2 / "suid"), 0755u);
    // 0777 loses the write bits of group and others and becomes 0755.
    EXPECT_EQ(mode_of(d2 / "open"), 0755u);
    EXPECT_EQ(mode_of(d2 / "dos"), 0644u);  // attrs 0: as created under the umask
    EXPECT_EQ(mode_of(d2 / "dos-ro"), 0444u);
    EXPECT_TRUE(fs::is_directory(d2 / "sub"));
    EXPECT_EQ(read_text(d2 / "b"), "bee");
    // The folder a is created on the way, although the file itself ends up beside it.
    EXPECT_TRUE(fs::is_directory(d2 / "a"));
    // Following the path would reach /etc/passwd, itself a regular file, and the check would pass
    // even for a real link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(d2 / "link")));  // never a link
    EXPECT_EQ(read_text(d2 / "link"), "/etc/passwd");
}

TEST(Unpack, HostileNamesStopWithNothingOutside) {
    struct Case {
        // `name` goes into the archive and `shown` is how the error prints it, with a NUL written
        // as a backslash and a zero. The explicit lengths keep the bytes after the NUL in the
        // name.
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
        // The target lies one level down, so "../evil" would land in stage/ inside the temporary
        // home, where the test can look for it.
        fs::path dir = t.root() / "stage/app";
        fs::create_directories(dir);
        // The bad entry stands between two good ones: the first shows that earlier files remain,
        // the last that nothing after the refusal is written.
        std::string zip = zip_archive(
            {unix_item("first", "1", 0644), unix_item(c.name, "bad", 0644), unix_item("after", "2", 0644)});
        auto r = unpack_update_archive(zip, dir);
        ASSERT_FALSE(r) << c.shown;
        EXPECT_EQ(r.error(), "небезопасный путь в архиве: " + c.shown);
        EXPECT_TRUE(fs::exists(dir / "first"));
        EXPECT_FALSE(fs::exists(dir / "after"));
        EXPECT_FALSE(fs::exists(t.root() / "stage/evil"));
        EXPECT_FALSE(fs::exists(t.root() / "stage/x"));
        EXPECT_FALSE(fs::exists("/etc/x"));
        // A name cut at its NUL would have produced a file called "nul" or "ok".
        EXPECT_FALSE(fs::exists(dir / "nul"));
        EXPECT_FALSE(fs::exists(dir / "ok"));
    }
}

// Links standing in the folder at any level are refused, never followed: nothing lands on their
// far side, whether the entry is a folder or a file.
TEST(Unpack, LinksInTheFolderAreNeverFollowed) {
    const std::string kLink = "символическая ссылка — не идём по ней";
    // The error names the folder being made for the entry, in the archive's own spelling, and not
    // the link that was hit: "real/deep/sub/x" reports real/deep/sub although the link is
    // real/deep. A folder entry keeps its trailing slash.
    struct Case {
        std::string name;
        std::string shown;  // the folder named in "mkdir {}: ..."
    } cases[] = {
        {"top/x", "top"},
        {"top/sub/", "top/sub/"},
        {"real/deep/x", "real/deep"},
        {"real/deep/sub/x", "real/deep/sub"},
        {"real/./deep/x", "real/./deep"},
        {"real/../top/x", "real/../top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome t;
        fs::path dir = t.root() / "app";
        fs::path outside = t.root() / "outside";
        fs::create_directories(dir / "real");
        fs::create_directories(outside);
        // One link stands at the top and one below a real folder, so checking just the first or
        // the last component would not be enough.
        fs::create_directory_symlink(outside, dir / "top");
        fs::create_directory_symlink(outside, dir / "real/deep");
        auto r = unpack_update_archive(zip_archive({unix_item(c.name, "bad", 0644)}), dir);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), fmt::format("mkdir {}: {}", (dir / c.shown).string(), kLink));
        // An empty far side proves that the refusal came before any folder or file was made
        // through the link.
        EXPECT_TRUE(fs::is_empty(outside));
    }
    // A link in the file's own place is not written through either.
    TempHome t;
    fs::path dir = t.root() / "app";
    fs::create_directories(dir);
    write_text(t.root() / "victim", "keep");
    fs::create_symlink(t.root() / "victim", dir / "Corvesta");
    auto r = unpack_update_archive(zip_archive({unix_item("Corvesta", "bad", 0755)}), dir);
    ASSERT_FALSE(r);
    // The folder itself is fine here, so the failure comes from creating the file and not from
    // mkdir.
    EXPECT_TRUE(r.error().starts_with("создать " + (dir / "Corvesta").string())) << r.error();
    EXPECT_EQ(read_text(t.root() / "victim"), "keep");
}

TEST(Unpack, BrokenEntriesAndTheSizeCap) {
    TempHome t;
    int n = 0;
    // Each run unpacks into a new folder, d1, d2 and so on, so files of one case cannot affect the
    // next.
    auto run = [&](const std::vector<ZipItem>& items, uint64_t cap = kMaxUnpackedBytes) {
        fs::path dir = t.root() / fmt::format("d{}", ++n);
        fs::create_directories(dir);
        return unpack_update_archive(zip_archive(items), dir, cap);
    };
    // A good compressed entry first, so the failures below are not caused by the helper.
    EXPECT_TRUE(run({dos_item("f", std::string(5000, 'z')).deflated()}));
    auto crc = run({dos_item("f", "abc").broken_crc()});
    ASSERT_FALSE(crc);
    // The checksum is known to be wrong only once the data has been read, so the error belongs to
    // the write step.
    EXPECT_TRUE(crc.error().starts_with("записать ")) << crc.error();
    EXPECT_NE(crc.error().find("CRC-32"), std::string::npos);
    auto enc = run({dos_item("ok", "1"), dos_item("f", "abc").encrypted()});
    ASSERT_FALSE(enc);
    // Entries are numbered from 0: the good one is 0 and the encrypted one 1.
    EXPECT_TRUE(enc.error().starts_with("запись 1: ")) << enc.error();
    auto method = run({dos_item("f", "abc").method(14)});
    ASSERT_FALSE(method);
    EXPECT_TRUE(method.error().starts_with("запись 0: ")) << method.error();
    // Each file is below the cap of 1000, but together they make 1200, so the cap applies to the
    // whole archive. The second one is compressed to a few bytes, which shows that unpacked size
    // is what counts.
    auto big =
        run({dos_item("a", std::string(600, 'a')), dos_item("b", std::string(600, 'b')).deflated()}, 1000);
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().starts_with("записать ")) << big.error();
    EXPECT_NE(big.error().find("больше 1000 байт"), std::string::npos) << big.error();

    fs::path dir = t.root() / "notzip";
    fs::create_directories(dir);
    auto junk = unpack_update_archive("this is not a zip archive at all", dir);
    ASSERT_FALSE(junk);
    // Text that is no zip at all gets its own message, before any entry is looked at.
    EXPECT_TRUE(junk.error().starts_with("не архив: ")) << junk.error();
}
