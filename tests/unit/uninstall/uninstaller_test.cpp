// The uninstaller's disk rules on real files: measuring without links, the shared temporary
// folder's link rule, removal of read-only entries without widening permissions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/uninstall/state_records.hpp"
#include "commands/uninstall/uninstaller.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

using namespace corvesta;
using namespace corvesta::test;

namespace {

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type bits and keeps the permission bits together with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(UninstallDisk, SizesAndBuildsNeverFollowLinks) {
    TempHome h;
    const fs::path inst = h.root() / "instances";
    for (auto d : {"alpha", "beta", "assets", "assets-old"}) write_text(inst / d / "f", "12");
    write_text(inst / "file", "x");
    write_text(h.root() / "big" / "blob", std::string(10000, 'b'));
    fs::create_symlink(h.root() / "big", inst / "linked-build");
    fs::create_symlink(h.root() / "big" / "blob", inst / "alpha" / "blob-link");
    // Four files named f at 2 bytes each plus the 1 byte of "file" make 9. Following either link
    // would add the 10000 bytes of blob, and the links' own lengths are not counted either.
    EXPECT_EQ(uninstall::dir_size(inst), 9u);
    // Six entries give 2, which fits alpha and beta: the two assets folders, the plain file and
    // the link to a folder do not count. A root that does not exist adds nothing and raises no
    // error.
    EXPECT_EQ(uninstall::builds_count({inst, h.root() / "missing"}), 2u);
    EXPECT_EQ(uninstall::dir_size(h.root() / "missing"), 0u);
}

TEST(UninstallDisk, SharedTemporaryFolderIsNotReachedThroughLinks) {
    TempHome h;
    const fs::path tmp = h.root() / "tmp";
    const fs::path elsewhere = h.root() / "elsewhere";
    // The target really holds cache/blob, so the path through the link resolves. An empty result
    // below therefore comes from the link rule and not from an absent folder.
    write_text(elsewhere / "cache" / "blob", "keep");
    fs::create_directories(tmp);
    const char* old = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards old only
    // tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    // First case: the link is a parent component, while the last component is a real folder.
    fs::create_symlink(elsewhere, tmp / "Corvesta");
    EXPECT_TRUE(uninstall::existing_paths({tmp / "Corvesta" / "cache"}).empty());
    EXPECT_EQ(uninstall::scan_item_from_paths("cache", {tmp / "Corvesta" / "cache"})["exists"], false);

    fs::remove(tmp / "Corvesta");
    fs::create_directories(tmp / "Corvesta");
    // Second case: the parent is real and the last component is itself the link.
    fs::create_symlink(elsewhere / "cache", tmp / "Corvesta" / "cache");
    EXPECT_TRUE(uninstall::existing_paths({tmp / "Corvesta" / "cache"}).empty());

    fs::remove(tmp / "Corvesta" / "cache");
    // Control case: with real folders all the way the same path is accepted, so the rule does not
    // simply refuse everything under TMPDIR.
    write_text(tmp / "Corvesta" / "cache" / "x", "1");
    EXPECT_EQ(uninstall::existing_paths({tmp / "Corvesta" / "cache"}).size(), 1u);

    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_EQ(corvesta::test::read_text(elsewhere / "cache" / "blob"), "keep");
}

TEST(UninstallDisk, ReadOnlyFolderGetsOnlyTheOwnerWriteBit) {
    // Mode bits do not bind root, so the files are made and removed by an ordinary user.
    TempHome h;
    const fs::path shared = h.root() / "shared";
    fs::create_directories(shared);
    ::chmod(h.root().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    std::string got = run_unprivileged([&] {
        const fs::path dir = shared / "ro";
        write_text(dir / "file", "x");
        write_text(shared / "target", "t");
        fs::create_symlink(shared / "target", dir / "link");
        ::chmod((shared / "target").c_str(), 0444);
        ::chmod(dir.c_str(), 0555);
        // Unlinking needs write permission on the containing folder, which 0555 denies. Adding
        // just the owner's write bit gives 0555 | 0200 = 0755, and the folder keeps that mode
        // afterwards, as the expected string shows.
        int file = uninstall::remove_path(dir / "file");
        int link = uninstall::remove_path(dir / "link");
        return fmt::format("{} {} {:o} {:o} {}", file, link, mode_of(dir), mode_of(shared / "target"),
                           fs::exists(shared / "target"));
    });
    ASSERT_NE(got, "no-drop");
    // Nothing changed through the link.
    EXPECT_EQ(got, "0 0 755 444 true");
}

TEST(UninstallDisk, DeferredFoldersAreListedOnceAndGoAtExit) {
    TempHome h;
    AppState st;
    write_text(h.root() / "profile" / "a" / "b", "x");
    uninstall::defer_delete_until_exit(st, h.root() / "profile");
    // The repeated path must not add a second entry; the cleanup then removes the folder although
    // it is not empty.
    uninstall::defer_delete_until_exit(st, h.root() / "profile");
    EXPECT_EQ(st.get<uninstall::UninstallState>().deferred_deletions.size(), 1u);
    uninstall::run_exit_cleanup(st);
    EXPECT_FALSE(fs::exists(h.root() / "profile"));
}

TEST(UninstallDisk, OnlyBusyFilesCountAsLocked) {
    // The numbers another system uses for a held file (5, 32, 33) mean EIO, EPIPE and EDOM here.
    struct Case {
        int err;
        bool locked;
    } cases[] = {{EBUSY, true}, {ETXTBSY, true}, {EIO, false},    {EPIPE, false},
                 {EDOM, false}, {EACCES, false}, {ENOENT, false}, {EROFS, false}};
    // The error number is streamed because all cases share this one assertion, so a failure would
    // not otherwise tell which case broke.
    for (const auto& c : cases) EXPECT_EQ(uninstall::is_file_locked_error(c.err), c.locked) << c.err;
}
