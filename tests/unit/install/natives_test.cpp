/*
 * Runs the extraction of native libraries from jars on real files in a temporary home.
 * platform_native_jobs picks the jars that belong to the platform, and extract_natives unpacks
 * their libraries flat into one shared folder. When a library there is in use, the run gets a
 * folder of its own under natives-runs, marked with the owner's pid and start time; a later
 * extraction reads those marks to decide which folders to clear. The jars are built with
 * libarchive, and the checks look at the resulting names, contents and counts.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "commands/install/natives.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

// A real zip archive (deflated entries) with the given names and contents; names ending in '/'
// are folder entries.
void make_jar(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
    fs::create_directories(p.parent_path());
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_zip_set_compression_deflate(a);
    // ASSERT returns from this helper alone, which must be void for that; the calling test goes
    // on, and then fails at its own checks.
    ASSERT_EQ(archive_write_open_filename(a, p.c_str()), ARCHIVE_OK);
    for (const auto& [name, content] : entries) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        bool dir = name.ends_with('/');
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, dir ? 0755 : 0644);
        // The size belongs to the header, so it has to be set before archive_write_header. Folder
        // entries carry no data and get size 0.
        archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(content.size()));
        archive_write_header(a, e);
        if (!dir) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, without which readers would not take the file
    // for a complete archive.
    archive_write_close(a);
    archive_write_free(a);
}

// Lists one level, hidden names included. The iterator gives no fixed order, so the names are
// sorted to be compared with a literal list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// home must stay the first member: the paths below are initialized from it, and members are
// initialized in the order they are declared. runs lies outside the game folder, next to alpha.
struct Natives {
    TempHome home;
    AppState st;
    fs::path game = home.root() / "alpha" / ".minecraft";
    fs::path runs = home.root() / "natives-runs";
    fs::path natives = game / "natives";
};

}  // namespace

TEST(Natives, ExtractsOnlyLibrariesAndSkipsUnchanged) {
    Natives n;
    make_jar(n.game / "libraries/a-natives.jar", {{"META-INF/", ""},
                                                  {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                                  {"META-INF/SIGNER.SF", "sig"},
                                                  {"META-INF/SIGNER.RSA", "rsa"},
                                                  {"org/lwjgl/Thing.class", "cafebabe"},
                                                  {"linux/x64/org/lwjgl/liblwjgl.so", "old lwjgl"},
                                                  {"libshared.so", "from a"},
                                                  {"notes.git", "x"}});
    make_jar(n.game / "libraries/b-natives.jar",
             {{"libshared.so", "from b"}, {"skip/libskipped.so", "no"}, {"libglfw.so", "glfw"}});
    // Order matters: both jars hold libshared.so, and the copy from the later job is the one that
    // stays. The second job's prefix keeps libskipped.so out.
    std::vector<NativesJob> jobs{{n.game / "libraries/a-natives.jar", {}},
                                 {n.game / "libraries/b-natives.jar", {"skip/"}}};
    auto r = extract_natives(n.st, n.runs, jobs, n.natives);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->dir, n.natives);
    EXPECT_FALSE(r->locked);
    // Counts library names, not jar entries: liblwjgl.so, libshared.so and libglfw.so.
    // libshared.so counts once although two jars hold it.
    EXPECT_EQ(r->updated, 3u);
    EXPECT_EQ(names_in(n.natives), (std::vector<std::string>{"libglfw.so", "liblwjgl.so", "libshared.so"}));
    EXPECT_EQ(read_text(n.natives / "libshared.so"), "from b");
    EXPECT_EQ(read_text(n.natives / "liblwjgl.so"), "old lwjgl");

    auto again = extract_natives(n.st, n.runs, jobs, n.natives);
    ASSERT_TRUE(again);
    // Nothing is rewritten, not even libshared.so, whose copy in the first jar differs from the
    // file on disk. The winning copy has to be settled before it is compared with the folder.
    EXPECT_EQ(again->updated, 0u);
    EXPECT_EQ(names_in(n.natives).size(), 3u);  // no temporary names left
}

TEST(Natives, TemporariesOfAKilledExtractionGoWithTheNext) {
    Natives n;
    make_jar(n.game / "libraries/a-natives.jar", {{"liba.so", "a"}});
    std::vector<NativesJob> jobs{{n.game / "libraries/a-natives.jar", {}}};
    // A child that exits at once and is waited for yields a pid that was real but no longer names
    // a running process. _exit skips the exit handlers inherited from the test process.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);  // the launcher that was killed mid-write
    // A temporary name is the library's name, then .cvnew., the writer's pid and a number. The pid
    // is what tells a leftover from a write in progress.
    std::string dead = "liba.so.cvnew." + std::to_string(child) + ".4";
    std::string living = "liba.so.cvnew.1.4";  // a process that still runs may yet rename it
    write_text(n.natives / dead, "half");
    write_text(n.natives / living, "busy");
    // Contains the same marker but no pid after it, so it does not count as a temporary and has to
    // survive.
    write_text(n.natives / "notes.cvnew.txt", "the player's");
    auto r = extract_natives(n.st, n.runs, jobs, n.natives);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names_in(n.natives), (std::vector<std::string>{"liba.so", living, "notes.cvnew.txt"}));
}

TEST(Natives, EntrySizeLimit) {
    Natives n;
    // The limit is inclusive: an entry of exactly kNativeEntryMax bytes is extracted, and the
    // single byte added further down makes the whole call fail.
    std::string exact(kNativeEntryMax, 'z');
    make_jar(n.game / "libraries/ok.jar", {{"libbig.so", exact}});
    auto ok = extract_natives(n.st, n.runs, {{n.game / "libraries/ok.jar", {}}}, n.natives);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(fs::file_size(n.natives / "libbig.so"), kNativeEntryMax);
    exact.push_back('z');
    make_jar(n.game / "libraries/big.jar", {{"libbig.so", exact}});
    auto big = extract_natives(n.st, n.runs, {{n.game / "libraries/big.jar", {}}}, n.natives);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().display(), "io: natives: libbig.so из " + (n.game / "libraries/big.jar").string() +
                                         " больше 64 МБ — jar повреждён");
}

TEST(Natives, BrokenJars) {
    Natives n;
    write_text(n.game / "libraries/text.jar", "not a zip at all");
    // A jar that is not there fails on opening, while one that exists but holds plain text fails
    // later, on reading it as a zip. The two messages differ so the cause can be told apart.
    auto missing = extract_natives(n.st, n.runs, {{n.game / "libraries/none.jar", {}}}, n.natives);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text.starts_with("natives: открыть ")) << missing.error().text;
    auto text = extract_natives(n.st, n.runs, {{n.game / "libraries/text.jar", {}}}, n.natives);
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().text.find("не читается как zip"), std::string::npos) << text.error().text;
}

TEST(Natives, BusyLibraryGoesToAPerRunCopy) {
    Natives n;
    make_jar(n.game / "libraries/n.jar", {{"a.so", "A"}, {"b.so", "B"}, {"c.so", "C"}});
    std::vector<NativesJob> jobs{{n.game / "libraries/n.jar", {}}};
    // Stands in for the rename step and follows its contract: 0 for success, otherwise the errno
    // value. Refusing just b.so imitates a library that a running game holds, with a.so already in
    // place.
    NativesRename busy_b = [](const fs::path& from, const fs::path& to) -> int {
        if (to.filename() == "b.so") return ETXTBSY;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    };
    auto r = extract_natives(n.st, n.runs, jobs, n.natives, busy_b);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(r->locked);
    EXPECT_EQ(r->locked->first, "b.so");
    // 26 is the Linux value of ETXTBSY, handed through unchanged from the rename step.
    EXPECT_EQ(r->locked->second, 26);
    EXPECT_EQ(r->dir.parent_path(), n.runs);
    // The copy is complete: it holds a.so again, although that file had already reached the shared
    // folder. It also has b.so, which busy_b refuses under that name, so the copy's files do not
    // go through that function.
    EXPECT_EQ(names_in(r->dir), (std::vector<std::string>{".cv-owner", "a.so", "b.so", "c.so"}));
    std::string mark = read_text(r->dir / ".cv-owner");
    EXPECT_TRUE(mark.starts_with(std::to_string(::getpid()) + " ")) << mark;
    // What was written before the busy file stays in the shared folder.
    EXPECT_EQ(names_in(n.natives), (std::vector<std::string>{"a.so"}));

    // The launch that made the copy keeps it while its game runs, and removes it when it fails.
    {
        NativesCopyGuard kept(r->dir);
        // release() hands back the path and leaves the guard with nothing to remove when the block
        // ends. The guard in the next block is not released, so its destructor deletes the folder.
        EXPECT_EQ(kept.release(), r->dir);
    }
    EXPECT_TRUE(fs::exists(r->dir));
    { NativesCopyGuard dropped(r->dir); }
    EXPECT_FALSE(fs::exists(r->dir));
}

TEST(Natives, OldCopiesAreCleanedByTheirOwners) {
    Natives n;
    // The start time is needed next to the pid because the system hands out pids again: the same
    // number with another start is another process.
    auto own_start = process_start_seconds(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(own_start);
    // Builds one run folder, with or without an owner mark. Writing files into it sets its
    // modification time to now, so a folder that should look old is aged after this call.
    auto copy = [&](const std::string& name, std::optional<std::string> mark) {
        fs::create_directories(n.runs / name);
        if (mark) write_text(n.runs / name / ".cv-owner", *mark);
        write_text(n.runs / name / "lib.so", "x");
        return n.runs / name;
    };
    std::string me = std::to_string(::getpid());
    // This pid is above what Linux hands out, so no process can own the folder.
    copy("dead-owner", "999999999 5");
    copy("alive-owner", me + " " + std::to_string(*own_start));
    // The pid is alive but started ten seconds later than the mark says, so the folder's real
    // owner is gone and the folder is removed.
    copy("reused-id", me + " " + std::to_string(*own_start - 10));
    // A start of 0 means it was not known. With the pid alive that is no proof of a dead owner, so
    // the folder stays.
    copy("unknown-start", me + " 0");
    fs::path old_unmarked = copy("old-unmarked", std::nullopt);
    copy("young-unmarked", std::nullopt);
    copy("garbled-mark", "abc def");
    // Two days back, 2 * 86400 = 172800 seconds. Without a mark, age decides: the old folder goes
    // and the fresh one stays.
    struct timespec old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
    ::utimensat(AT_FDCWD, old_unmarked.c_str(), old, 0);
    fs::path outside = n.home.root() / "outside";
    write_text(outside / "keep.so", "k");
    ::utimensat(AT_FDCWD, outside.c_str(), old, 0);
    // The target was aged as well, so its time alone would make it look stale. The link and what
    // lies behind it must both survive.
    fs::create_directory_symlink(outside, n.runs / "link-to-outside");

    // The job list is empty, which shows that the cleaning does not depend on there being anything
    // to extract.
    auto r = extract_natives(n.st, n.runs, {}, n.natives);
    ASSERT_TRUE(r) << r.error().display();
    // Gone are dead-owner, reused-id and old-unmarked. A mark that cannot be read does not get a
    // fresh folder removed.
    EXPECT_EQ(names_in(n.runs), (std::vector<std::string>{"alive-owner", "garbled-mark", "link-to-outside",
                                                          "unknown-start", "young-unmarked"}));
    EXPECT_TRUE(fs::exists(outside / "keep.so"));
}

TEST(Natives, PlatformJobs) {
    auto e = [](std::string path, std::optional<std::vector<std::string>> os) {
        FileEntry f;
        f.path = std::move(path);
        f.os = std::move(os);
        return f;
    };
    fs::path g = "/g/.minecraft";
    // Two of these become jobs. The others fall out for having no os list, another platform, a
    // name not ending in lower-case .jar, or a path that is absolute or climbs with two dots. The
    // name with a zero byte is given its length, 9, because a plain literal would end at that
    // byte.
    std::vector<FileEntry> entries{
        e("libraries/lwjgl-natives-linux.jar", std::vector<std::string>{"linux-x64"}),
        e("libraries/no-os.jar", std::nullopt),
        e("libraries/natives-win.jar", std::vector<std::string>{"win-x64"}),
        e("libraries/readme.txt", std::vector<std::string>{"linux-x64"}),
        e("libraries/upper.JAR", std::vector<std::string>{"linux-x64"}),
        e("../escape.jar", std::vector<std::string>{"linux-x64"}),
        e("/abs/x.jar", std::vector<std::string>{"linux-x64"}),
        e("libraries/../../x.jar", std::vector<std::string>{"linux-x64"}),
        e("libraries/..", std::vector<std::string>{"linux-x64"}),
        e(std::string("..\0/x.jar", 9), std::vector<std::string>{"linux-x64"}),
        e("libraries/glfw.jar", std::vector<std::string>{"macos-x64", "linux-x64"}),
    };
    // Keyed by the entry's path as the manifest spells it. A jar with no key here gets an empty
    // exclude list.
    NativesExclusions ex{{"libraries/glfw.jar", {"META-INF/", "skip/"}}};
    auto jobs = platform_native_jobs(entries, "linux-x64", g, ex);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].jar, g / "libraries/lwjgl-natives-linux.jar");
    EXPECT_TRUE(jobs[0].exclude.empty());
    EXPECT_EQ(jobs[1].jar, g / "libraries/glfw.jar");
    EXPECT_EQ(jobs[1].exclude, (std::vector<std::string>{"META-INF/", "skip/"}));
}

// A jar reached through a link at any level of the game folder is not read, and names inside a
// jar land flat in the natives folder or not at all.
TEST(Natives, JarsThroughLinksAndHostileEntryNames) {
    Natives n;
    fs::path outside = n.home.root() / "outside";
    make_jar(outside / "lib-natives.jar", {{"libout.so", "outside"}});
    fs::create_directories(n.game / "libraries/real");
    // The three links sit at different depths: a folder directly under the game folder, a folder
    // further down, and the jar file itself.
    fs::create_directory_symlink(outside, n.game / "linked");
    fs::create_directory_symlink(outside, n.game / "libraries/real/deep");
    fs::create_symlink(outside / "lib-natives.jar", n.game / "libraries/file-link.jar");
    // ../../up.so is cut to its last part and lands as up.so. The name with backslashes is
    // skipped, as are the ones whose last part is a dot or two dots.
    make_jar(n.game / "libraries/real/ok-natives.jar",
             {{"../../up.so", "flat"}, {"a\\..\\back.so", "no"}, {"x/..", "no"}, {"x/.", "no"}});
    auto e = [](std::string path) {
        FileEntry f;
        f.path = std::move(path);
        f.os = std::vector<std::string>{"linux-x64"};
        return f;
    };
    auto jobs = platform_native_jobs({e("linked/lib-natives.jar"), e("libraries/real/deep/lib-natives.jar"),
                                      e("libraries/file-link.jar"), e("libraries/real/ok-natives.jar")},
                                     "linux-x64", n.game, {});
    // All four entries name a jar that can be opened through the file system, so the links are
    // what rules out the first three.
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].jar, n.game / "libraries/real/ok-natives.jar");
    auto r = extract_natives(n.st, n.runs, jobs, n.natives);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names_in(n.natives), std::vector<std::string>{"up.so"});
    EXPECT_EQ(read_text(n.natives / "up.so"), "flat");
    EXPECT_FALSE(fs::exists(n.game / "up.so"));
}

TEST(NativesOwnerMark, PidAndStartTime) {
    test::TempHome home;
    ASSERT_TRUE(install::write_natives_owner_mark(home.root(), uint32_t(::getpid())));
    std::string mark = test::read_text(home.root() / ".cv-owner");
    // The mark is the pid, one space and the start time, so cutting at the first space gives both
    // parts.
    auto sp = mark.find(' ');
    ASSERT_NE(sp, std::string::npos);
    EXPECT_EQ(mark.substr(0, sp), std::to_string(::getpid()));
    // The start has to be as large as seconds since the Unix epoch are; a count from boot would
    // fall far short.
    EXPECT_GT(std::stoull(mark.substr(sp + 1)), 1600000000ull);
    // The folder must exist already: the mark is not written by creating it, and the call reports
    // failure.
    EXPECT_FALSE(install::write_natives_owner_mark(home.root() / "missing", 1));
}
