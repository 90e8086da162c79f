// Installing a staged update: the `current` switch, and the wait for the boot marker with real
// child processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/update/install.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::update;
using namespace corvesta::test;
using namespace std::chrono_literals;

namespace {

// Exercises the two halves of an install: pointing `current` at another version folder, and
// starting the new launcher and waiting for it to report. The link tests read the link itself
// through link_target, which gives an empty string on failure, so a missing link shows as a failed
// comparison and not as an exception. The wait test passes one marker path to three children in
// turn, so a marker left by one would falsify the next wait.
std::string link_target(const fs::path& p) {
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
}

}  // namespace

TEST(CurrentLink, SwitchThereAndBack) {
    TempHome t;
    fs::path root = t.root() / "root";
    fs::create_directories(root / "app-0.5.17");
    fs::create_directories(root / "app-0.5.18");
    fs::path link = root / "current";

    // No `current` yet: made; a leftover current-new goes first.
    fs::create_symlink("/nowhere", root / "current-new");
    ASSERT_TRUE(switch_current_link(link, root / "app-0.5.18"));
    EXPECT_EQ(link_target(link), (root / "app-0.5.18").string());
    // The leftover pointed at /nowhere, so a check that follows links would say "absent" even if
    // it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current-new")));
    ASSERT_TRUE(switch_current_link(link, root / "app-0.5.17"));
    EXPECT_EQ(link_target(link), (root / "app-0.5.17").string());
    // Replacing a link, unlike replacing a real folder, leaves no current-old behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current-old")));

    // remove_link_or_dir never deletes content.
    write_text(root / "full/file", "x");
    EXPECT_FALSE(remove_link_or_dir(root / "full"));
    EXPECT_TRUE(fs::exists(root / "full/file"));
    // An absent path counts as success, so callers need not check for it first.
    EXPECT_TRUE(remove_link_or_dir(root / "absent"));
}

TEST(CurrentLink, ARealCurrentFolderIsMovedAside) {
    TempHome t;
    fs::path root = t.root() / "root";
    write_text(root / "current/Corvesta", "old launcher");
    fs::create_directories(root / "app-0.5.18");
    fs::path link = root / "current";
    ASSERT_TRUE(switch_current_link(link, root / "app-0.5.18"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(root / "current-old/Corvesta"), "old launcher");
    // While the non-empty current-old folder exists, a further switch is refused.
    auto again = switch_current_link(link, root / "app-0.5.18");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("не удалось убрать прежний стык: ")) << again.error();
    // The refusal comes before anything is changed: the link still stands and the folder set aside
    // keeps its content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_text(root / "current-old/Corvesta"), "old launcher");
}

TEST(BootWait, MarkerExitAndSilenceWithRealChildren) {
    TempHome t;
    fs::path marker = t.root() / ".cv-boot-ok";
    auto script = [&](const std::string& name, const std::string& body) {
        fs::path p = t.root() / name;
        write_text(p, "#!/bin/sh\n" + body);
        // The file is executed directly, so it needs the execute bit.
        fs::permissions(p, fs::perms::owner_all);
        return p;
    };
    // The delay makes the wait begin before the marker exists. The arguments are written after the
    // marker, so the test must wait for the child to end before it reads them.
    fs::path writes =
        script("writes", "sleep 0.3\nprintf ok > \"$CORVESTA_BOOT_OK\"\nprintf '%s|' \"$@\" > \"$0.args\"\n");
    auto child = spawn_new_launcher(writes, {"--one", "two words"}, marker);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(wait_boot_ok(*child, marker, 5s));
    EXPECT_FALSE(fs::exists(marker));
    ::waitpid(*child, nullptr, 0);
    // Each argument is followed by a bar, which shows that "two words" arrived as one argument and
    // was not split.
    EXPECT_EQ(read_text(t.root() / "writes.args"), "--one|two words|");

    auto quits = spawn_new_launcher(script("quits", "exit 3\n"), {}, marker);
    ASSERT_TRUE(quits);
    EXPECT_EQ(wait_boot_ok(*quits, marker, 5s).error(),
              "Обновлённый лаунчер сразу завершился (exit status: 3) — оставили прежнюю версию");

    // exec replaces the shell, so the pid belongs to sleep itself and the later SIGKILL leaves no
    // orphan.
    auto hangs = spawn_new_launcher(script("hangs", "exec sleep 30\n"), {}, marker);
    ASSERT_TRUE(hangs);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_boot_ok(*hangs, marker, 400ms).error(),
              "Обновлённый лаунчер не подал признаков жизни — оставили прежнюю версию");
    // The wait must use up its whole limit before it gives up on a silent child that is still
    // alive.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    ::kill(*hangs, SIGKILL);
    ::waitpid(*hangs, nullptr, 0);

    // A file that cannot be started is reported by the spawn call itself, with error 2 (no such
    // file), and not later as a child that quit.
    auto missing = spawn_new_launcher(t.root() / "no-such-launcher", {}, marker);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}
