/*
 * Checks how the blob cache lays out its files, which of them a sweep removes, and when a path
 * counts as existing. The path test redirects the process environment, since the cache folders
 * come from an AppState and are not passed in. The sweep tests hand over their own folder and
 * their own idea of the present time, so no real cache is needed. They write files, run the sweep
 * and compare what is left with a table.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "commands/install/blob_cache.hpp"
#include "core/app_state.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::TempHome;

namespace {

// A temporary home that this process's environment points at while the test runs.
struct ProcessHome {
    // The destructor's body runs before the members are destroyed, so the environment is put back
    // before this home goes.
    TempHome home;
    // An empty optional records that the variable was not set, which is not the same as set to an
    // empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    ProcessHome() {
        for (const char* k :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR", "LANG"}) {
            // The value is copied at once: the pointer from getenv may not outlive the setting of
            // the same variable.
            const char* v = getenv(k);
            saved.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
        }
        home.apply_to_process();
    }
    ~ProcessHome() {
        // A variable that was not set before is removed again, not left behind as an empty one.
        for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
    }
};

}  // namespace
using corvesta::test::write_text;
using SysClock = std::chrono::system_clock;

namespace {

// Sets the file's modification time (links themselves, not their targets).
void set_mtime(const fs::path& p, SysClock::time_point t) {
    // The count is split into whole seconds and the rest. This needs times after 1970: a negative
    // count would give a negative tv_nsec, which utimensat refuses.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

TEST(BlobCache, BlobPaths) {
    ProcessHome ph;
    const TempHome& home = ph.home;
    AppState st;
    fs::path cache = home.data_dir() / "cache" / "blobs";
    EXPECT_EQ(*blob_cache_dir(st), cache);
    EXPECT_EQ(*jre_cache_dir(st), home.data_dir() / "cache" / "jre");
    // The first two characters name the folder and the rest the file, so three characters are
    // enough for a path.
    EXPECT_EQ(*blob_path(st, "abc"), cache / "ab" / "c");
    std::string lower(64, 'a'), upper(64, 'A');
    EXPECT_EQ(*blob_path(st, upper), cache / "AA" / std::string(62, 'A'));
    // Letter case is kept, so the same hash in upper and lower case gives two places.
    EXPECT_NE(*blob_path(st, upper), *blob_path(st, lower));
    struct {
        // "ab" leaves nothing for the file name, "abcg" has a letter that is no hex digit, and in
        // "a\xc3\xa9zz" the cut after two bytes would fall inside a character.
        std::string hash;
    } bad[] = {{"ab"}, {""}, {"ab/../../x"}, {"a\xc3\xa9zz"}, {"abcg"}, {"../etc"}};
    for (const auto& b : bad) {
        auto r = blob_path(st, b.hash);
        ASSERT_FALSE(r) << b.hash;
        EXPECT_EQ(r.error().display(), "io: некорректный sha_hex: " + b.hash);
    }
}

TEST(BlobCache, SweepAges) {
    TempHome home;
    fs::path cache = home.root() / "blobs";
    // One moment serves both for the file times and for the sweep, so an age of exactly 3600
    // seconds is still exactly that when it is judged.
    auto now = SysClock::now();
    using std::chrono::seconds;
    struct Case {
        std::string name;
        // Part files go after an hour and other files after 30 days (2592000 seconds), in both
        // cases only once past the limit: 3600 is kept, 3601 is not. A time in the future gives a
        // negative age and is kept. Process 1 is running, so the names with ".part.1." are judged
        // by age alone.
        SysClock::duration age;
        bool kept;
    } cases[] = {
        {"ab/part-old.part.1.2", seconds(3601), false}, {"ab/part-edge.part.1.3", seconds(3600), true},
        {"ab/cdef.partial", seconds(3601), false},      {"ab/blob-old", seconds(31 * 86400), false},
        {"ab/blob-edge", seconds(2592000), true},       {"ab/blob-young", seconds(29 * 86400), true},
        {"ab/blob-future", -seconds(3600), true},       {"deep/er/odd-file", seconds(31 * 86400), false},
        {"deep/er/odd-young", seconds(10), true},
    };
    for (const auto& c : cases) {
        write_text(cache / c.name, "x");
        set_mtime(cache / c.name, now - c.age);
    }
    // A link to an old file and a link to a folder full of old files stay untouched.
    fs::path outside = home.root() / "outside";
    write_text(outside / "old", "x");
    set_mtime(outside / "old", now - seconds(40 * 86400));
    fs::create_symlink(outside / "old", cache / "ab" / "link-to-old");
    fs::create_symlink(outside, cache / "link-to-dir");
    // The link itself is made old, so it can only survive by being a link, not by being young.
    set_mtime(cache / "ab" / "link-to-old", now - seconds(40 * 86400));
    fs::create_directories(cache / "empty");

    sweep_blob_cache(cache, now);

    for (const auto& c : cases) EXPECT_EQ(fs::exists(cache / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::is_symlink(cache / "ab" / "link-to-old"));
    EXPECT_TRUE(fs::exists(outside / "old"));
    EXPECT_TRUE(fs::is_directory(cache / "empty"));
    EXPECT_TRUE(fs::is_directory(cache / "deep" / "er"));
    // A folder that does not exist is swept without a word.
    sweep_blob_cache(home.root() / "missing", now);
}

// A part file whose download process has ended is never finished: the next sweep removes it
// however young it is; one of a running process stays until it is old.
TEST(BlobCache, SweepRemovesPartFilesOfEndedProcesses) {
    TempHome home;
    fs::path cache = home.root() / "blobs";
    pid_t child = ::fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test process.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: its id no longer runs
    std::string dead = std::to_string(child), self = std::to_string(::getpid());
    // The parent is a running process other than this one, so a part file need not be our own to
    // be kept.
    std::string parent = std::to_string(::getppid());
    struct Case {
        // The files are new, so age removes none of them. Only ".part.", a process id and a
        // further number make a name whose process is looked up: "x" is no id, the fifth name
        // lacks the last number, and ".partial." is another ending.
        std::string name;
        bool kept;
    } cases[] = {
        {"ab/blob.part." + dead + ".7", false},  {"ab/blob.part." + self + ".8", true},
        {"ab/blob.part." + parent + ".9", true}, {"ab/blob.part.x.9", true},
        {"ab/blob.part." + dead, true},          {"ab/blob.partial." + dead + ".1", true},
    };
    for (const auto& c : cases) write_text(cache / c.name, "x");
    sweep_blob_cache(cache, SysClock::now());
    for (const auto& c : cases) EXPECT_EQ(fs::exists(cache / c.name), c.kept) << c.name;
}

TEST(BlobCache, PathExists) {
    TempHome home;
    write_text(home.root() / "f", "x");
    fs::create_symlink(home.root() / "f", home.root() / "ok-link");
    fs::create_symlink(home.root() / "none", home.root() / "dangling");
    EXPECT_TRUE(path_exists(home.root() / "f"));
    EXPECT_TRUE(path_exists(home.root() / "ok-link"));
    // Links are followed: the link is there, but what it points to is not.
    EXPECT_FALSE(path_exists(home.root() / "dangling"));
}
