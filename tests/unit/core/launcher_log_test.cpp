#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/launcher_log.hpp"
#include "support/open_folder.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
namespace fs = std::filesystem;

// The log target is process-wide, so one test walks through its whole life in order.
TEST(LauncherLog, LifecycleRotationAndRepointing) {
    test::TempHome home;
    fs::path a = home.root() / "a", b = home.root() / "b";
    fs::path log = a / "logs/launcher.log";

    append_launcher_log("lost");  // no target yet
    EXPECT_FALSE(fs::exists(log));

    init_launcher_log(a);
    init_launcher_log(a.string() + "//");  // same folder: no second banner
    std::string text = test::read_text(log);
    EXPECT_EQ(text.find("=== лаунчер запущен, версия 0.5.17 ==="), text.rfind("==="
                                                                              " лаунчер"));
    EXPECT_TRUE(text.starts_with("[")) << text;

    // Exactly at the threshold: moved aside before the next line.
    fs::resize_file(log, kLogRotateBytes);
    append_launcher_log("after rotation");
    EXPECT_EQ(fs::file_size(a / "logs/launcher.log.1"), kLogRotateBytes);
    text = test::read_text(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("] after rotation\n"), std::string::npos);

    // One byte short: grows past it, rotates on the following append.
    fs::resize_file(log, kLogRotateBytes - 1);
    append_launcher_log("grows");
    EXPECT_GT(fs::file_size(log), kLogRotateBytes);
    append_launcher_log("rotated now");
    EXPECT_LT(fs::file_size(log), 100u);

    // launcher.log.1 is a folder: both renames fail and the log restarts empty in place.
    fs::remove(a / "logs/launcher.log.1");
    fs::create_directories(a / "logs/launcher.log.1/x");
    fs::resize_file(log, kLogRotateBytes);
    append_launcher_log("truncated in place");
    text = test::read_text(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    // A file named "logs" in the way keeps the old target.
    test::write_text(b / "logs", "not a folder");
    init_launcher_log(b);
    append_launcher_log("still in a");
    EXPECT_NE(test::read_text(log).find("still in a"), std::string::npos);

    // Another folder: pointer line in the old log, banner in the new one.
    fs::path c = home.root() / "c";
    init_launcher_log(c);
    text = test::read_text(log);
    EXPECT_NE(text.find("журнал продолжается в " + (c / "logs/launcher.log").string()), std::string::npos);
    EXPECT_NE(test::read_text(c / "logs/launcher.log").find("=== лаунчер запущен"), std::string::npos);

    // The player's own link as the log: the lines and the rotation go where it leads, and the
    // link stays.
    fs::path disk = home.root() / "disk2";
    fs::create_directories(disk);
    fs::path clog = c / "logs/launcher.log";
    fs::rename(clog, disk / "kept.log");
    fs::create_symlink(disk / "kept.log", clog);
    append_launcher_log("through the player's link");
    EXPECT_NE(test::read_text(disk / "kept.log").find("] through the player's link\n"), std::string::npos);
    fs::resize_file(disk / "kept.log", kLogRotateBytes);
    append_launcher_log("rotated at the target");
    EXPECT_TRUE(fs::is_symlink(clog));
    EXPECT_EQ(fs::file_size(disk / "kept.log.1"), kLogRotateBytes);
    EXPECT_NE(test::read_text(disk / "kept.log").find("] rotated at the target\n"), std::string::npos);
    // The same link in a folder others may write may have been planted: no line goes through it.
    ASSERT_TRUE(test::open_to_others(c / "logs"));
    append_launcher_log("never behind a planted link");
    EXPECT_EQ(test::read_text(disk / "kept.log").find("never behind"), std::string::npos);
    fs::permissions(c / "logs", fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    fs::remove(clog);

    // Once installed, the launcher log takes the platform layer's records: errors into the
    // error sink, other lines to standard error only.
    install_launcher_logger();
    diag::info("tls", "[tls-pin] только в stderr");
    diag::error("tls", "первая запись");
    text = test::read_text(c / "logs/launcher.log");
    EXPECT_NE(text.find("[log] tls: первая запись\n"), std::string::npos);
    EXPECT_EQ(text.find("только в stderr"), std::string::npos);

    // The error sink writes at most 200 records of a run (the one above was the first).
    for (int i = 0; i < 205; ++i) log_error("test", "record " + std::to_string(i));
    text = test::read_text(c / "logs/launcher.log");
    EXPECT_NE(text.find("[log] test: record 198\n"), std::string::npos);
    EXPECT_EQ(text.find("record 199"), std::string::npos);

    EXPECT_FALSE(run_guarded("here:1", [] { throw 42; }));
    EXPECT_NE(test::read_text(c / "logs/launcher.log").find("[panic] here:1: без описания"),
              std::string::npos);
}

// The logs folder and the log are the player's alone whatever the umask, also when an older
// version left them open to others; a link planted in the folder's place is never followed.
TEST(LauncherLog, FolderAndFilesAreThePlayersAlone) {
    test::TempHome home;
    mode_t umask_before = ::umask(0);
    auto mode_of = [](const fs::path& p) { return fs::symlink_status(p).permissions(); };
    const auto file_mode = fs::perms::owner_read | fs::perms::owner_write;

    fs::path fresh = home.root() / "fresh";
    init_launcher_log(fresh);
    append_launcher_log("line");
    EXPECT_EQ(mode_of(fresh / "logs"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(fresh / "logs/launcher.log"), file_mode);
    // Rotated and emptied in place, the log keeps its mode.
    fs::resize_file(fresh / "logs/launcher.log", kLogRotateBytes);
    append_launcher_log("rotated");
    EXPECT_EQ(mode_of(fresh / "logs/launcher.log"), file_mode);
    EXPECT_EQ(mode_of(fresh / "logs/launcher.log.1"), file_mode);

    fs::path older = home.root() / "older";
    test::write_text(older / "logs/launcher.log", "[1] from an older version\n");
    test::write_text(older / "logs/launcher.log.1", "[0] moved aside\n");
    for (const char* p : {"logs", "logs/launcher.log", "logs/launcher.log.1"})
        fs::permissions(older / p, fs::perms::all);
    init_launcher_log(older);
    EXPECT_EQ(mode_of(older / "logs"), fs::perms::owner_all);
    EXPECT_EQ(mode_of(older / "logs/launcher.log"), file_mode);
    EXPECT_EQ(mode_of(older / "logs/launcher.log.1"), file_mode);
    EXPECT_TRUE(test::read_text(older / "logs/launcher.log").starts_with("[1] from an older version\n"));

    fs::path elsewhere = home.root() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(home.root() / "linked");
    fs::create_directory_symlink(elsewhere, home.root() / "linked/logs");
    EXPECT_FALSE(private_logs_dir(home.root() / "linked"));
    EXPECT_EQ(mode_of(elsewhere), fs::perms::all);
    ::umask(umask_before);
}
