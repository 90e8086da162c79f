/*
 * Checks where the data folder is looked up and how its contents are moved to another place. The
 * lookup tests write an override file and expect either the folder it names or the default one.
 * The move tests build small trees, run migrate_data_dir for one folder or move_data_to for the
 * set, and then read both sides to see that nothing was lost or merged. The last test plants
 * damaged journals and runs finish_interrupted_move over them. The fixture gives each of its tests
 * a temporary home, which must be applied before a path is asked for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include "core/data_dir.hpp"
#include "platform/xdg.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using test::read_text;
using test::write_text;

class DataDir : public ::testing::Test {
  protected:
    void SetUp() override { home.apply_to_process(); }
    test::TempHome home;
};

TEST_F(DataDir, OverrideFileResolution) {
    fs::path other = home.root() / "other";
    fs::create_directories(other);
    fs::path file = *data_dir_override_file();
    EXPECT_EQ(*resolve_data_dir(), home.data_dir());

    // The spaces and the line break around the path are not part of it and have to be trimmed.
    write_text(file, " " + other.string() + " \n");
    EXPECT_EQ(*resolve_data_dir(), other);
    AppState st;
    EXPECT_EQ(data_dir_override(st), std::nullopt);  // nothing remembered before the set-up step
    remember_override_file(st, file);
    EXPECT_EQ(data_dir_override(st), other);

    // The override names something that exists but is a file, so the default folder is used.
    write_text(file, (home.root() / "plain-file").string());
    write_text(home.root() / "plain-file", "x");
    EXPECT_EQ(*resolve_data_dir(), home.data_dir());
    // The state was given the file while it still named the other folder. Getting the default now
    // shows that it remembers the path of the file and reads the content anew.
    EXPECT_EQ(*current_data_dir(st), home.data_dir());

    write_text(file, "\xff\xfe");
    EXPECT_EQ(*resolve_data_dir(), home.data_dir());
}

TEST_F(DataDir, NoHomeDirectory) {
    unsetenv("HOME");
    unsetenv("XDG_DATA_HOME");
    // The password database still knows this user, so only check the text when it does not.
    if (!xdg::home_dir()) {
        EXPECT_EQ(default_data_dir().error(), kNoHomeText);
    }
    // Puts the variables back, since the environment belongs to the whole process and outlives
    // this test.
    home.apply_to_process();
}

TEST_F(DataDir, MigrateAcrossFileSystemsKeepsLinksAndWhatCannotBeCopied) {
    // A rename cannot cross file systems, so a source in /dev/shm forces the copying path when the
    // home lies elsewhere.
    if (access("/dev/shm", W_OK) != 0) GTEST_SKIP();
    test::TempHome shm_side;  // placed under TMPDIR; use /dev/shm explicitly for the source
    // The process id keeps parallel runs apart; leftovers of an earlier run with the same id are
    // removed next.
    fs::path src = fs::path("/dev/shm") / ("cv-mig-" + std::to_string(getpid()));
    fs::remove_all(src);
    write_text(src / "a/file.txt", "data");
    fs::create_symlink("a/file.txt", src / "link");
    fs::path dst = home.root() / "dest/instances";

    EXPECT_TRUE(migrate_data_dir(src, dst));
    EXPECT_EQ(read_text(dst / "a/file.txt"), "data");
    EXPECT_TRUE(fs::is_symlink(dst / "link"));
    // The link keeps its relative target as text, so it now leads to the copied file and not back
    // to the source.
    EXPECT_EQ(fs::read_symlink(dst / "link"), "a/file.txt");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(staging_path(dst)));

    // A socket cannot be copied: the destination is complete but the source stays.
    write_text(src / "b.txt", "b");
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = (src / "sock").string();
    // The structure is zeroed and one byte is held back, so the path stays terminated even when it
    // is cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    // Binding is what creates the socket file in the source folder.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::path dst2 = home.root() / "dest/cache";
    EXPECT_TRUE(migrate_data_dir(src, dst2));
    EXPECT_EQ(read_text(dst2 / "b.txt"), "b");
    EXPECT_TRUE(fs::exists(src / "b.txt"));
    close(s);
    fs::remove_all(src);

    // An existing destination is never merged into.
    write_text(src / "c.txt", "c");
    EXPECT_FALSE(migrate_data_dir(src, dst2));
    EXPECT_TRUE(fs::exists(src / "c.txt"));
    fs::remove_all(src);
}

namespace {
// The immutable flag stops renames and new entries even for root.
bool set_immutable(const fs::path& p, bool on) {
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes. Setting it needs a
    // privilege and a file system that supports it; a false result makes the test skip.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}
}  // namespace

TEST_F(DataDir, FailedMoveCarriesFoldersBack) {
    fs::path old_dir = home.root() / "old", new_dir = home.root() / "new";
    write_text(old_dir / "logs/launcher.log", "log");
    write_text(old_dir / "cache/x", "x");
    write_text(old_dir / "instances/s/f", "f");
    // "instances" can be neither renamed nor copied into its staging folder.
    fs::create_directories(new_dir / "instances.migrating");
    if (!set_immutable(old_dir / "instances", true) || !set_immutable(new_dir / "instances.migrating", true))
        GTEST_SKIP() << "no immutable flag here";
    // The callback reports success, so the failure can only come from moving the folders.
    auto st = move_data_to(old_dir, new_dir, [] { return Status{}; });
    // Cleared before the first assertion, because ASSERT_FALSE may leave the test and immutable
    // folders could not be deleted afterwards.
    set_immutable(old_dir / "instances", false);
    set_immutable(new_dir / "instances.migrating", false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "не удалось перенести " + (old_dir / "instances").string() +
                              " — данные остались на прежнем месте");
    EXPECT_EQ(read_text(old_dir / "logs/launcher.log"), "log");
    EXPECT_EQ(read_text(old_dir / "cache/x"), "x");
    EXPECT_FALSE(fs::exists(new_dir / "logs"));
    EXPECT_FALSE(fs::exists(new_dir / "cache"));
}

// A folder already present at the new place is skipped, not merged, and the move still succeeds:
// both versions of instances/s/f survive. The config folder stays behind even though the new place
// has none.
TEST_F(DataDir, MoveLeavesExistingFoldersAndConfig) {
    fs::path old_dir = home.root() / "old", new_dir = home.root() / "new";
    write_text(old_dir / "logs/l", "l");
    write_text(old_dir / "instances/s/f", "old");
    write_text(old_dir / "config/keep", "k");
    write_text(new_dir / "instances/s/f", "new");
    ASSERT_TRUE(move_data_to(old_dir, new_dir, [] { return Status{}; }));
    EXPECT_EQ(read_text(new_dir / "logs/l"), "l");
    EXPECT_EQ(read_text(old_dir / "instances/s/f"), "old");
    EXPECT_EQ(read_text(new_dir / "instances/s/f"), "new");
    EXPECT_TRUE(fs::exists(old_dir / "config/keep"));
    EXPECT_FALSE(fs::exists(new_dir / "config"));
}

TEST(DataDirPaths, SameDirAndStaging) {
    // Neither path exists, so the comparison has to work on the text, ignoring the doubled and the
    // trailing slash.
    EXPECT_TRUE(is_same_dir("/nonexistent/a//b/", "/nonexistent/a/b"));
    EXPECT_FALSE(is_same_dir("/nonexistent/a", "/nonexistent/b"));
    EXPECT_EQ(staging_path("/d/instances"), fs::path("/d/instances.migrating"));
    // The extension is replaced, not added to: x.y becomes x.migrating.
    EXPECT_EQ(staging_path("/d/x.y"), fs::path("/d/x.migrating"));
}

// A move journal that cannot be read (damaged, or not a file) is put aside: no folder is touched,
// and the next move is not blocked by it.
TEST_F(DataDir, AnUnreadableMoveJournalIsPutAsideAndTouchesNothing) {
    fs::path journal = data_dir_override_file()->parent_path() / "data_dir_move.journal";
    fs::path old_dir = home.data_dir(), new_dir = home.root() / "new";
    write_text(old_dir / "instances/s/f", "old");
    // Looks like the half-finished copy of an interrupted move, which a wrongly trusted journal
    // could lead the code to change.
    write_text(new_dir / "instances.migrating/s/f", "partial");
    // A journal is a header, the old and new folder, then pairs of folder name and identity, each
    // part ended by a zero byte. The length 10 is passed because a plain C string would stop at
    // that byte: nine characters and the zero.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"not ours", "something else entirely"},
        {"cut short", std::string("cv-move-2\0", 10) + old_dir.string()},
        {"a folder it never carries", std::string("cv-move-2\0", 10) + old_dir.string() + '\0' +
                                          new_dir.string() + '\0' + "config" + '\0' + "1:2" + '\0'},
        {"a folder without its identity", std::string("cv-move-2\0", 10) + old_dir.string() + '\0' +
                                              new_dir.string() + '\0' + "instances" + '\0'},
        {"a relative folder", std::string("cv-move-2\0", 10) + "relative" + '\0' + new_dir.string() + '\0'},
    };
    for (const auto& [name, bytes] : damaged) {
        write_text(journal, bytes);
        finish_interrupted_move();
        EXPECT_FALSE(fs::exists(journal)) << name;
        EXPECT_EQ(read_text(fs::path(journal.string() + ".bad")), bytes) << name;
        EXPECT_EQ(read_text(old_dir / "instances/s/f"), "old") << name;
        EXPECT_EQ(read_text(new_dir / "instances.migrating/s/f"), "partial") << name;
    }
    fs::remove(fs::path(journal.string() + ".bad"));
    fs::create_directories(journal);  // not a file at all
    finish_interrupted_move();
    EXPECT_FALSE(fs::exists(journal));
    ASSERT_TRUE(move_data_to(old_dir, new_dir, [] { return Status{}; }));
    // The stale staging folder still held "partial"; reading "old" shows the move did not take it
    // for finished data.
    EXPECT_EQ(read_text(new_dir / "instances/s/f"), "old");
}
