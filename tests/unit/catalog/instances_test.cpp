/*
 * Tests which instance names are accepted, how the size of an instance folder is counted, and when
 * an instance may be deleted. The folder tests build small trees with known byte counts below a
 * temporary home. Deletion is called through the command table, with a fresh AppState for each
 * case so that only one reason for refusal is present at a time. The last run has none of them and
 * must remove the folder that the refusals left in place.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <thread>

#include "commands/catalog/instances.hpp"
#include "core/command_table.hpp"
#include "core/launch_state.hpp"
#include "core/shared_state.hpp"
#include "support/busy_lock.hpp"
#include "support/quiet_desktop.hpp"
#include "support/temp_home.hpp"
#include "support/unprivileged.hpp"

using namespace corvesta;
using namespace corvesta::catalog;
using corvesta::test::run_unprivileged;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

// Stands in for the event sink that CommandContext needs; what is emitted is dropped.
class NoEvents : public EventSink {
  public:
    void emit(std::string_view, const ojson&) override {}
};

// A folder every user can enter, with one subfolder only its owner can read.
struct LockedTree {
    fs::path root;
    // The files are written before the modes are set, as a locked folder would refuse them. Mode 0
    // shuts out an ordinary owner, but root ignores modes, so under root the folder stays root's
    // own with 0700 and the counting has to run as another user.
    LockedTree(const fs::path& parent) : root(parent / "tree") {
        write_text(root / "a.bin", std::string(10, 'a'));
        write_text(root / "sub/b.bin", std::string(5, 'b'));
        write_text(root / "locked/c.bin", std::string(100, 'c'));
        ::chmod(parent.c_str(), 0755);
        ::chmod(root.c_str(), 0777);
        ::chmod((root / "sub").c_str(), 0777);
        ::chmod((root / "locked").c_str(), ::geteuid() == 0 ? 0700 : 0);
    }
    // Opens the folder again so that the tree can be removed. The test declares TempHome first, so
    // it is destroyed after this.
    ~LockedTree() { ::chmod((root / "locked").c_str(), 0755); }
};

}  // namespace

TEST(InstanceSlug, RefusedAndAcceptedNames) {
    struct Case {
        std::string slug, err;
    } cases[] = {
        {"com1", "Недопустимое имя сборки: com1"},
        {"Lpt0", "Недопустимое имя сборки: Lpt0"},
        {"aux.backup", "Недопустимое имя сборки: aux.backup"},
        {"con", "Недопустимое имя сборки: con"},
        {"NuL", "Недопустимое имя сборки: NuL"},
        {"name.", "Недопустимое имя сборки: name."},
        {".", "Недопустимое имя сборки: ."},
        {"..", "Недопустимое имя сборки: .."},
        {"../x", "Недопустимое имя сборки: ../x"},
        {"a/b", "Недопустимое имя сборки: a/b"},
        {"a:b", "Недопустимое имя сборки: a:b"},
        {"a\\b", "Недопустимое имя сборки: a\\b"},
        {std::string("a\0b", 3), "Недопустимое имя сборки: " + std::string("a\0b", 3)},
        {"", "Сборка не указана"},
        {"console", ""},
        {"com10", ""},
        {"comA", ""},
        {"lpt", ""},
        {".hidden", ""},
        {"My Server", ""},
    };
    // An empty err means the name is accepted. Reserved device names are refused in any letter
    // case and also with an extension, as in "aux.backup". For com and lpt exactly one digit has
    // to follow, so "com10", "comA" and "lpt" pass.
    for (const auto& c : cases) {
        auto r = check_instance_slug(c.slug);
        EXPECT_EQ(r ? std::string() : r.error(), c.err) << c.slug;
    }
}

TEST(InstanceSlug, TrimmedByUnicodeWhiteSpace) {
    // The name is trimmed before it becomes part of the path, and the blanks include the
    // ideographic, no-break and em space. Blanks inside a name, as in "My Server", are kept.
    auto dir = instance_dir_in("/data", "\u3000 srv \u00a0");
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, fs::path("/data/instances/srv"));
    EXPECT_EQ(instance_dir_in("/data", " \u2003 ").error(), "Сборка не указана");
}

TEST(InstanceFolder, SizeSkipsLinksAndCountsSubfolders) {
    TempHome home;
    fs::path d = home.root() / "inst";
    write_text(d / "ten.bin", std::string(10, 'x'));
    write_text(d / "sub/five.bin", std::string(5, 'y'));
    write_text(home.root() / "outside/big.bin", std::string(4096, 'z'));
    fs::create_symlink(home.root() / "outside/big.bin", d / "link-to-file");
    fs::create_directory_symlink(home.root() / "outside", d / "link-to-dir");
    // The 4096-byte file can be reached only through the two links, so following either of them
    // would give at least 4111 bytes instead of 10 + 5.
    auto t = dir_size_and_count(d);
    EXPECT_EQ(t.bytes, 15u);
    EXPECT_EQ(t.files, 2u);
    // A missing folder counts as empty and is not an error.
    auto none = dir_size_and_count(home.root() / "missing");
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_EQ(none.files, 0u);
    // A folder that is itself a link is listed through it.
    fs::create_directory_symlink(d, home.root() / "inst-link");
    EXPECT_EQ(dir_size_and_count(home.root() / "inst-link").bytes, 15u);
}

TEST(InstanceFolder, UnreadableSubfolderIsSkipped) {
    TempHome home;
    LockedTree tree(home.root());
    std::string got = run_unprivileged([&] {
        auto t = dir_size_and_count(tree.root);
        return std::to_string(t.bytes) + "/" + std::to_string(t.files);
    });
    // 10 + 5 bytes in two files. Entering the locked folder would give 115/3, and giving up at it
    // could lose files already counted or still to come.
    EXPECT_EQ(got, "15/2");
}

TEST(DeleteInstance, RefusedWhileGameRunsOrLaunchOrInstallIsBusy) {
    TempHome home;
    home.apply_to_process();
    fs::path inst = home.data_dir() / "instances/srv";
    write_text(inst / ".minecraft/options.txt", "x");
    const CommandEntry* entry = command_table().find("delete_instance");
    ASSERT_NE(entry, nullptr);
    json args = {{"slug", "srv"}};

    {
        AppState st;
        NoEvents ev;
        test::QuietDesktop desk;
        CommandContext ctx{st, ev, desk};
        // No game is started; the recorded process id is enough for a refusal.
        st.get<RunningGame>().pid = 4242;
        auto r = entry->fn(Args(args, "delete_instance"), ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Сначала закройте игру — её файлы сейчас заняты");
    }
    {
        AppState st;
        NoEvents ev;
        test::QuietDesktop desk;
        CommandContext ctx{st, ev, desk};
        // Progress alone refuses the deletion, although nobody holds the busy lock here.
        st.get<LaunchActivity>().progress_active = true;
        auto r = entry->fn(Args(args, "delete_instance"), ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Сейчас идёт установка или запуск сборки — дождитесь окончания");
    }
    {
        AppState st;
        NoEvents ev;
        test::QuietDesktop desk;
        CommandContext ctx{st, ev, desk};
        // A launch holds the busy lock on another thread.
        std::mutex m;
        std::condition_variable cv;
        bool held = false, release = false;
        std::thread launch([&] {
            std::lock_guard busy(st.get<LaunchActivity>().busy);
            std::unique_lock lk(m);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        });
        {
            std::unique_lock lk(m);
            // Without this wait the command could run before the thread has the lock, and would
            // then delete the folder.
            cv.wait(lk, [&] { return held; });
        }
        // The command has to refuse at once. If it waited for the lock the test would hang,
        // because the thread is released only after the call returns.
        auto r = entry->fn(Args(args, "delete_instance"), ctx);
        {
            std::lock_guard lk(m);
            release = true;
        }
        cv.notify_all();
        launch.join();
        // Checked only after the join: a failed ASSERT leaves the function, and destroying a
        // thread that is still joinable ends the process.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Сейчас идёт установка или запуск сборки — дождитесь окончания");
        EXPECT_FALSE(test::busy_lock_held(st));
    }
    // All three refusals must have left the instance untouched, which also gives the final
    // deletion something to remove.
    EXPECT_TRUE(fs::exists(inst / ".minecraft/options.txt"));

    // Once nothing is busy the folder goes, and the lock is free again afterwards.
    AppState st;
    NoEvents ev;
    test::QuietDesktop desk;
    CommandContext ctx{st, ev, desk};
    auto r = entry->fn(Args(args, "delete_instance"), ctx);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 1);
    EXPECT_FALSE(fs::exists(inst));
    EXPECT_FALSE(test::busy_lock_held(st));
}
