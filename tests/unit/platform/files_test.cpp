/*
 * Runs the file and path helpers against a real file system, mostly inside a temporary home made
 * for the one test. The tests cover atomic writes and their temporaries, locks, descriptor
 * ownership, walks that refuse links, and bounded reads. Failures are compared exactly where
 * possible, as errno numbers or as full texts, because callers see both forms. The umask belongs
 * to the whole process, so a test that changes it puts it back before the first ASSERT that could
 * leave the test early.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "support/open_folder.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
namespace fs = std::filesystem;

TEST(Files, AtomicWriteAndLocks) {
    test::TempHome home;
    auto p = home.root() / "state.json";
    ASSERT_TRUE(files::write_atomic(p, R"({"a":1})", {.fsync = true, .mode = 0600}));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*paths::read_state_file(p), R"({"a":1})");
    // One of the two entries is state.json, the other belongs to the home itself. A leftover
    // temporary would make three, and so would anything more that TempHome put there.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.root()), fs::directory_iterator()),
              2);  // no temp left

    auto lock = home.root() / "x.lock";
    auto held = files::FileLock::acquire(lock);
    ASSERT_TRUE(held);
    auto second = files::FileLock::try_acquire(lock);  // a second descriptor: flock is per open file
    ASSERT_TRUE(second);
    // The outer result succeeded and the inner value is empty: a lock held elsewhere is an
    // ordinary answer, not an error.
    EXPECT_FALSE(second->has_value());
    // The right side runs first, so y.lock is taken while x.lock is still held; only the
    // assignment then drops the old lock.
    held = files::FileLock::acquire(home.root() / "y.lock");  // releases x.lock
    EXPECT_TRUE(files::FileLock::try_acquire(lock)->has_value());
}

// With kFixedTempWrite the missing parent folders are made, the temporary is the target's name
// plus ".tmp", and an error text starts with the step that failed (mkdir, write or rename) and the
// path it failed on.
TEST(Files, FixedTempWriteAndItsFailureTexts) {
    test::TempHome home;
    fs::path target = home.root() / "a/b/fml.toml";
    ASSERT_TRUE(files::write_atomic(target, "x = 1\n", files::kFixedTempWrite));
    EXPECT_EQ(test::read_text(target), "x = 1\n");
    EXPECT_FALSE(fs::exists(home.root() / "a/b/fml.toml.tmp"));

    // A planted link under the temporary name is not written through.
    test::write_text(home.root() / "victim", "v");
    fs::create_symlink(home.root() / "victim", home.root() / "a/b/fml.toml.tmp");
    // The name of the temporary is predictable, so something may already be there. Error 40 is
    // ELOOP, the answer to opening a link with O_NOFOLLOW; it is reported under "write" with the
    // temporary's path, not the target's.
    auto linked = files::write_atomic(target, "y", files::kFixedTempWrite);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "write " + (home.root() / "a/b/fml.toml.tmp").string() +
                                  ": Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(test::read_text(home.root() / "victim"), "v");

    test::write_text(home.root() / "file", "f");
    // A regular file stands where a parent folder is needed. Only the start of the text is
    // compared, which leaves the system's reason open.
    auto mk = files::write_atomic(home.root() / "file/sub/x", "y", files::kFixedTempWrite);
    ASSERT_FALSE(mk);
    EXPECT_TRUE(mk.error().starts_with("mkdir " + (home.root() / "file/sub").string() + ": ")) << mk.error();

    fs::create_directories(home.root() / "dir-target/x");
    // The temporary can be written here, but a file cannot be renamed over a folder. The error
    // names the target, and the temporary must be removed on this path too.
    auto rn = files::write_atomic(home.root() / "dir-target", "y", files::kFixedTempWrite);
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error(),
              "rename " + (home.root() / "dir-target").string() + ": Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(home.root() / "dir-target.tmp"));
}

TEST(Files, AtomicWritesLeaveNoTemporaryBehind) {
    test::TempHome home;
    const fs::path dir = home.root() / "w";
    fs::create_directories(dir / "taken/x");
    // The default options differ from kFixedTempWrite: parents are not created and the error
    // carries no step or path. A caller that shows the text has to add the path itself.
    auto rn = files::write_atomic(dir / "taken", "y", {.mode = 0600});
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error(), "Is a directory (os error 21)");  // without step texts: the system's alone
    auto missing = files::write_atomic(dir / "none/x", "y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");  // folders are not made
    ASSERT_TRUE(files::write_atomic(dir / "a", "1"));
    ASSERT_TRUE(files::write_atomic(dir / "a", "22"));
    EXPECT_EQ(test::read_text(dir / "a"), "22");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // A directory iterator gives no fixed order, so the names are sorted before the comparison.
    // The list also proves that neither failed write left a temporary and that the folder "none"
    // was not made.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "taken"}));
}

TEST(Files, BadFilesMoveAsideUnderTheirName) {
    test::TempHome home;
    fs::path p = home.root() / "state.json";
    test::write_text(p, "{new");
    test::write_text(home.root() / "state.json.bad", "{old");
    ASSERT_TRUE(files::move_aside_bad(p));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(test::read_text(home.root() / "state.json.bad"), "{new");  // the older one is replaced
    // The file has already been moved, so there is no source now. The call must report that as
    // ENOENT, a plain errno number, and must not touch the .bad file kept from the first call.
    auto again = files::move_aside_bad(p);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ENOENT);
    EXPECT_EQ(test::read_text(home.root() / "state.json.bad"), "{new");
}

// Only the temporary is written; putting it in place of the target is left to the caller, which is
// why the target must still be absent at the end. The returned path is what the caller needs for
// that.
TEST(Files, TemporaryBesideIsExclusiveAndKeepsItsMode) {
    test::TempHome home;
    fs::path target = home.root() / "key.pem";
    mode_t old_mask = ::umask(0277);  // would leave 0400 of 0600
    auto exact = files::write_temp_beside(target, "k", {.fsync = true, .mode = 0600, .exact_mode = true});
    auto masked = files::write_temp_beside(target, "k", {.mode = 0600});
    ::umask(old_mask);
    // These checks wait until the umask is restored: a failing ASSERT returns at once and would
    // leave the odd mask to the tests that follow.
    ASSERT_TRUE(exact) << exact.error();
    ASSERT_TRUE(masked) << masked.error();
    EXPECT_NE(*exact, *masked);
    // Both names share this prefix with the process id, so what follows it must tell two
    // temporaries of one process apart. The leading dot hides them from plain listings.
    std::string prefix = ".key.pem.tmp-" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(exact->filename().string().starts_with(prefix)) << *exact;
    EXPECT_EQ(exact->parent_path(), home.root());
    EXPECT_EQ(fs::status(*exact).permissions(), fs::perms(0600));
    // Without exact_mode the kernel applies the umask: 0600 & ~0277 = 0400. With it, the file
    // above has the full 0600 under the same mask.
    EXPECT_EQ(fs::status(*masked).permissions(), fs::perms(0400));
    EXPECT_EQ(test::read_text(*exact), "k");
    EXPECT_FALSE(fs::exists(target));
}

TEST(Files, HeldFilesAndFolderStreamsCloseOnce) {
    test::TempHome home;
    test::write_text(home.root() / "f", "x");
    // F_GETFD fails on a number that is not open, so this tells whether a descriptor was closed.
    // It holds only while nothing else opens a file in between, since the system reuses the lowest
    // free number.
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int raw = ::open((home.root() / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    // Not a folder: no stream, and the descriptor handed over is closed.
    files::FolderList none(files::HeldFile{raw});
    EXPECT_FALSE(none.valid());
    // The constructor also closes the descriptor, and that must not disturb the errno left by the
    // failed opening of the stream.
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_FALSE(is_open(raw));

    files::HeldFile held(::open((home.root() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    int fd = held.fd();
    ASSERT_TRUE(held.valid());
    files::HeldFile moved = std::move(held);
    // Reading the moved-from object is intended: a move must leave it empty, or both destructors
    // would close the same number.
    EXPECT_FALSE(held.valid());
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(moved.close());  // nothing held: nothing closed twice

    files::HeldFile kept(::open((home.root() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    int given = kept.release();
    // After release() the object owns nothing, so assigning an empty one must close nothing. The
    // raw descriptor now belongs to the test, which closes it below.
    kept = files::HeldFile();
    EXPECT_TRUE(is_open(given));
    ::close(given);
}

namespace {
// Does nothing, but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked write.
void on_poke(int) {}
}  // namespace

// A writer blocked on a full pipe is interrupted again and again: each interruption ends one
// write short (or with EINTR), and every byte still arrives once, in order.
TEST(Files, WriteAllFinishesAcrossShortAndInterruptedWrites) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_poke;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    files::HeldFile rd(p[0]), wr(p[1]);
    ::fcntl(wr.fd(), F_SETPIPE_SZ, 4096);
    std::string bytes;
    // 300,000 bytes are about 73 times the 4096 asked for the pipe, so the writer has to block
    // many times. The letters repeat every 26 bytes and 4096 is no multiple of 26, so a lost or
    // doubled block of that size shifts the pattern.
    for (int i = 0; i < 300'000; ++i) bytes.push_back(char('a' + i % 26));
    std::atomic<bool> done{false};
    Status result;
    // Once started, only this thread uses wr. It stores result without a lock, which is sound
    // because the main thread reads it only after join().
    std::thread writer([&] {
        result = files::write_all(wr.fd(), bytes);
        done = true;
        wr.reset();  // the reader sees the end, however many bytes came
    });
    pthread_t target = writer.native_handle();
    std::string got;
    char buf[1000];
    while (got.size() < bytes.size()) {
        // The thread is not joined until after the loop, so its id stays valid even if the writer
        // finishes between this test and the signal.
        if (!done) pthread_kill(target, SIGUSR1);
        // Reads of at most 1000 bytes free the pipe a little at a time, so the writer keeps
        // running into a full pipe while the signals arrive.
        ssize_t n = ::read(rd.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the end came early: the checks below say so
        got.append(buf, size_t(n));
    }
    writer.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(got, bytes);
}

TEST(Files, RealFoldersBeneathARootNeverFollowALink) {
    test::TempHome home;
    fs::path root = home.root() / "data";
    fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(root / "plain");
    test::write_text(root / "file", "x");
    ASSERT_EQ(::symlink(outside.c_str(), (root / "link").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root / "plain/deep").c_str()), 0);
    // An error names the part where the walk stopped, not the whole path: "link/x" fails at
    // root/link. A link is refused as the last part as well as in the middle, and ".." is refused
    // as EINVAL before it can lead out of the root. Without create, parts that do not exist are no
    // error and the joined path is answered.
    struct Case {
        std::string rel;
        bool create;
        std::string error;  // empty: answers root/rel
    } cases[] = {
        {"plain", false, ""},
        {"plain/missing/more", false, ""},  // nothing there to follow
        {"made/a/b", true, ""},
        {"link", false, "mkdir " + (root / "link").string() + ": символическая ссылка — не идём по ней"},
        {"link/x", true, "mkdir " + (root / "link").string() + ": символическая ссылка — не идём по ней"},
        {"plain/deep/x", true,
         "mkdir " + (root / "plain/deep").string() + ": символическая ссылка — не идём по ней"},
        {"file/x", true, "mkdir " + (root / "file").string() + ": Not a directory (os error 20)"},
        {"../outside", true, "mkdir " + (root / "..").string() + ": Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = paths::real_dir_beneath(root, c.rel, c.create);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, root / c.rel);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(fs::is_directory(root / "made/a/b"));
    // "link/x" and "plain/deep/x" were walked with create on, so following either link would have
    // left a folder x here.
    EXPECT_TRUE(fs::is_empty(outside));
    // A missing root is made when asked; the descriptor form needs every part.
    EXPECT_TRUE(paths::open_dir_beneath(home.root() / "fresh", paths::Parts{"x", "y"}, {.create = true}));
    EXPECT_TRUE(fs::is_directory(home.root() / "fresh/x/y"));
    // The same kind of missing part that real_dir_beneath accepts is a failure here, because there
    // is no folder to return a descriptor for.
    EXPECT_FALSE(paths::open_dir_beneath(root, paths::Parts{"plain", "missing"}));
}

// The folder that holds a link decides whether it is followed: the same secret is refused through
// the shared folder and read through the home. Whatever is reached must then be a regular file.
TEST(Files, StateFilesAreReadOnlyWhenRegular) {
    test::TempHome home;
    fs::path secret = home.root() / "secret";
    test::write_text(secret, "other file");
    // A link in a folder others may write may have been planted: refused.
    fs::path shared = home.root() / "shared";
    fs::create_directories(shared);
    ASSERT_TRUE(test::open_to_others(shared));
    fs::path link = shared / "session.bin";
    ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
    // The player's own link in the player's own folder is followed.
    fs::path own = home.root() / "own.bin";
    ASSERT_EQ(::symlink(secret.c_str(), own.c_str()), 0);
    fs::path fifo = home.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(paths::read_state_file(link).error().text, "не обычный файл");
    EXPECT_EQ(paths::read_state_file(link).error().os_error, 0);  // refused, not missing
    EXPECT_EQ(*paths::read_state_file(own), "other file");
    // A link to a FIFO is followed only to be refused as no regular file, never waited on.
    fs::path to_fifo = home.root() / "to-fifo";
    ASSERT_EQ(::symlink(fifo.c_str(), to_fifo.c_str()), 0);
    EXPECT_EQ(paths::read_state_file(to_fifo).error().text, "не обычный файл");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a plain blocking open would hang the test instead of failing it.
    EXPECT_EQ(paths::read_state_file(fifo).error().text, "не обычный файл");
    EXPECT_EQ(paths::read_state_file(home.root()).error().text, "не обычный файл");
    // A nonzero os_error is how a caller tells a file that is not there from one that was refused,
    // which has 0.
    EXPECT_EQ(paths::read_state_file(home.root() / "none").error().os_error, ENOENT);
    EXPECT_EQ(*paths::read_state_file(secret), "other file");
}

// The launcher's folders never come out writable by the group or others, whatever the umask lets
// through; the umask still narrows them, and folders already there keep their modes.
TEST(Files, MadeFoldersAreNeverWritableByOthersWhateverTheUmask) {
    test::TempHome home;
    fs::create_directories(home.root() / "there");
    ::chmod((home.root() / "there").c_str(), 0775);
    // The expected mode is mode & ~umask & ~022. For 0777 under umask 002 that is 0775, then 0755;
    // for 0770 under 027 it is 0750, and the last step changes nothing.
    struct Case {
        mode_t umask;
        unsigned mode;
        unsigned expected;
    } cases[] = {
        {002, 0777, 0755}, {000, 0777, 0755}, {022, 0777, 0755},
        {077, 0777, 0700}, {002, 0700, 0700}, {027, 0770, 0750},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.umask << " " << c.mode);
        // A new number for each case gives three folders that do not exist yet, the number, a and
        // b, so each of them gets its mode from this call.
        fs::path made = home.root() / "there" / std::to_string(n++) / "a" / "b";
        mode_t old = ::umask(c.umask);
        auto r = files::make_dirs(made, c.mode);
        // The walk below a root and the atomic writer make their folders the same way.
        auto walked = paths::real_dir_beneath(made, "c/d");
        auto written = files::write_atomic(made / "e/f.json", "{}", files::kFixedTempWrite);
        ::umask(old);
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(walked) << walked.error();
        ASSERT_TRUE(written) << written.error();
        for (const fs::path& p : {made, made.parent_path(), made.parent_path().parent_path()}) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The mask 07777 also takes in the setuid, setgid and sticky bits, so none of those
            // may appear either.
            EXPECT_EQ(st.st_mode & 07777, c.expected) << p;
        }
        for (const fs::path& p : {made / "c", made / "c/d", made / "e"}) {
            struct stat st {};
            ASSERT_EQ(::stat(p.c_str(), &st), 0);
            // The walk and the writer are not given the mode of the case, so only the write bits
            // of group and others are checked.
            EXPECT_EQ(st.st_mode & 022, 0u) << p;
        }
    }
    struct stat st {};
    ASSERT_EQ(::stat((home.root() / "there").c_str(), &st), 0);
    // make_dirs passed through this folder in every case, yet its group write bit is still there:
    // only folders it creates are narrowed.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    // A file in the way is the system's error, as with the standard library's helper.
    test::write_text(home.root() / "file", "x");
    EXPECT_EQ(files::make_dirs(home.root() / "file/x").error(), ENOTDIR);
    // A file as the last part gives EEXIST, while a file as a parent gives ENOTDIR above.
    EXPECT_EQ(files::make_dirs(home.root() / "file").error(), EEXIST);
}

TEST(Files, TemporariesOfEndedProcesses) {
    pid_t child = ::fork();
    // _exit leaves the child at once, without running exit handlers or flushing output buffers
    // copied from the parent.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);  // reaped: its id names no process now
    std::string ended = std::to_string(child), mine = std::to_string(::getpid());
    // A name counts only if it ends in the tag, a process id and a number, joined by dots, and no
    // such process runs. An empty number, "3x" or "x" before the id makes it some other file,
    // which must not be taken for a leftover.
    struct Case {
        std::string name;
        bool ended;
    } cases[] = {
        {"lib.so.cvnew." + ended + ".3", true},
        {"lib.so.cvnew." + mine + ".3", false},  // this process may still rename it
        {"lib.so.cvnew.1.3", false},             // init runs
        {"lib.so.part." + ended + ".3", false},  // another tag
        {"lib.so.cvnew." + ended + ".", false},
        {"lib.so.cvnew." + ended + ".3x", false},
        {"lib.so.cvnew.x" + ended + ".3", false},
        {"lib.so", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::temp_of_ended_process(c.name, "cvnew"), c.ended) << c.name;
}

// The opener passes its flags and mode through as they are, in both forms: a link is refused
// only when O_NOFOLLOW says so, O_CLOEXEC is set only when asked.
TEST(Files, OpenerKeepsEveryFlagAsGiven) {
    test::TempHome home;
    const fs::path dir = home.root() / "d";
    test::write_text(dir / "file", "x");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    files::HeldFile folder = *files::HeldFile::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The umask can only be read by setting it, so it is set to 0 and put back at once; the value
    // is needed for the mode check below.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // O_CREAT with O_EXCL never follows a link in the last part, so "link" gives EEXIST there and
    // not ELOOP, even without O_NOFOLLOW.
    struct Case {
        const char* name;
        int flags;
        unsigned mode;
        int error;  // 0: opened
    } cases[] = {
        {"file", O_RDONLY | O_CLOEXEC, 0, 0},
        {"file", O_RDONLY, 0, 0},
        {"link", O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, ELOOP},
        {"link", O_RDONLY | O_CLOEXEC, 0, 0},
        {"file", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, EEXIST},
        {"link", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, EEXIST},
        {"new", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640, 0},
        {"file", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, ENOTDIR},
        {"none", O_RDONLY | O_CLOEXEC, 0, ENOENT},
    };
    for (bool relative : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << c.name << " flags " << std::oct << c.flags << " at " << relative);
            // "new" is created with O_EXCL in both passes, so the file from the first pass would
            // make the second fail with EEXIST.
            fs::remove(dir / "new");
            auto fd = relative ? files::HeldFile::open_at(folder.fd(), c.name, c.flags, c.mode)
                               : files::HeldFile::open(dir / c.name, c.flags, c.mode);
            if (c.error) {
                ASSERT_FALSE(fd);
                EXPECT_EQ(fd.error(), c.error);
                continue;
            }
            ASSERT_TRUE(fd) << fd.error();
            EXPECT_EQ((::fcntl(fd->fd(), F_GETFD) & FD_CLOEXEC) != 0, (c.flags & O_CLOEXEC) != 0);
            struct stat st {};
            ASSERT_EQ(::fstat(fd->fd(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            if (c.flags & O_CREAT) {
                // Only "new" gets this far with O_CREAT. Its 0640 stays 0640 under a umask of 022
                // and becomes 0600 under 077.
                EXPECT_EQ(st.st_mode & 07777, c.mode & ~mask);
            }
        }
    }
}

// The reader for secrets answers the whole file across its buffer's growth, and one byte past
// its bound for a longer one.
TEST(Files, WipingReaderReadsPastItsFirstBuffer) {
    test::TempHome home;
    // The answer has min(size, max + 1) bytes, so a result longer than max tells the caller that
    // the file was too long: 5000 bytes with a bound of 4096 give 4097, and exactly 4096 give
    // 4096. SIZE_MAX + 1 would wrap to 0, yet the 9000 bytes of the last case must come back
    // whole.
    struct Case {
        size_t size;
        size_t max;
        size_t answered;
    } cases[] = {
        {0, 65536, 0},      {300, 65536, 300},     {4096, 4096, 4096},     {4097, 4096, 4097},
        {5000, 4096, 4097}, {20000, 65536, 20000}, {100000, 65536, 65537}, {9000, SIZE_MAX, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " of at most " << c.max);
        std::string bytes;
        for (size_t i = 0; i < c.size; ++i) bytes.push_back(char('a' + i * 7 % 26));
        const fs::path p = home.root() / "key.pem";
        test::write_text(p, bytes);
        auto fd = files::HeldFile::open(p, O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(fd);
        auto read = files::read_all_wiped(fd->fd(), c.max);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, bytes.substr(0, c.answered));
    }
    auto folder = files::HeldFile::open(home.root(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(folder);
    // A folder can be opened for reading and fails only at the read itself. That error has to come
    // out, not an empty result, which is the valid answer for an empty file.
    EXPECT_EQ(files::read_all_wiped(folder->fd(), 100).error(), EISDIR);
}
