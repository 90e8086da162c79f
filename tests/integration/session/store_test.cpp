// The stored session through command-shell.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(SessionStore, SaveLoadClear) {
    TempHome home;
    // An override in force does not move the session file.
    fs::path elsewhere = home.root() / "games";
    fs::create_directories(elsewhere);
    write_text(home.data_home() / "net.corvesta.launcher" / "data_dir_override.txt", elsewhere.string());
    fs::path file = home.data_dir() / "config" / "session.bin";
    ShellProcess shell(home.env());
    EXPECT_EQ(shell.call("session_load")["ok"], nullptr);
    EXPECT_EQ(shell.call("session_clear")["ok"], nullptr);

    std::string session =
        R"({"login":"Стив","uuid":"u","username":"Steve","accessToken":"a","clientToken":"c","expire":1700000000000})";
    EXPECT_EQ(shell.call("session_save", {{"data", session}})["ok"], nullptr);
    EXPECT_EQ(read_text(file), session);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_FALSE(fs::exists(elsewhere / "config"));
    EXPECT_EQ(shell.call("session_load")["ok"], session);

    EXPECT_EQ(shell.call("session_save", {{"data", "short"}})["ok"], nullptr);
    EXPECT_EQ(read_text(file), "short");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // A call without data is refused before anything is touched.
    EXPECT_EQ(shell.call("session_save")["err"], "command session_save missing required key data");
    EXPECT_EQ(shell.call("session_save", {{"data", 5}})["err"],
              "invalid args `data` for command `session_save`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_text(file), "short");

    EXPECT_EQ(shell.call("session_save", {{"data", ""}})["ok"], nullptr);
    EXPECT_EQ(shell.call("session_load")["ok"], "");

    write_text(file,
               "ab\xff\xfe"
               "cd");
    EXPECT_EQ(shell.call("session_load")["ok"], "ab\uFFFD\uFFFDcd");

    // A wider file written by someone else is replaced by an owner-only one.
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(shell.call("session_save", {{"data", "x"}})["ok"], nullptr);
    EXPECT_EQ(mode_of(file), 0600u);

    EXPECT_EQ(shell.call("session_clear")["ok"], nullptr);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_EQ(shell.call("session_clear")["ok"], nullptr);
    EXPECT_EQ(shell.call("session_load")["ok"], nullptr);
    EXPECT_EQ(shell.finish(), 0);
}

TEST(SessionStore, FailuresNameThePath) {
    TempHome home;
    fs::path config = home.data_dir() / "config";
    write_text(home.data_dir() / "config", "a file where the folder should be");
    ShellProcess shell(home.env());
    std::string err = shell.call("session_save", {{"data", "x"}})["err"];
    EXPECT_TRUE(err.starts_with("mkdir " + config.string() + ": ")) << err;
    EXPECT_TRUE(err.ends_with(" (os error 17)")) << err;
    // Loading and clearing through a "config" that is a file fail as the system says, with the
    // file's path.
    EXPECT_EQ(shell.call("session_load")["err"],
              "read " + (config / "session.bin").string() + ": Not a directory (os error 20)");
    EXPECT_EQ(shell.call("session_clear")["err"],
              "remove " + (config / "session.bin").string() + ": Not a directory (os error 20)");
    fs::remove(config);
    fs::create_directories(config / "session.bin");
    EXPECT_EQ(shell.call("session_load")["err"],
              "read " + (config / "session.bin").string() + ": Is a directory (os error 21)");
    write_text(config / "session.bin" / "inside", "x");
    err = shell.call("session_clear")["err"];
    EXPECT_TRUE(err.starts_with("remove " + (config / "session.bin").string() + ": ")) << err;
    EXPECT_EQ(shell.finish(), 0);
}

// A session the load would refuse as too large is not saved: the file keeps the last session the
// load can read, and the cap itself is saved and loaded.
TEST(SessionStore, SaveKeepsTheLoadsCap) {
    TempHome home;
    fs::path file = home.data_dir() / "config" / "session.bin";
    ShellProcess shell(home.env());
    ASSERT_EQ(shell.call("session_save", {{"data", "kept"}})["ok"], nullptr);
    const std::string seventeen_mib(17u << 20, 'x');
    EXPECT_EQ(
        shell.call("session_save", {{"data", seventeen_mib}}, std::chrono::seconds(30))["err"],
        "write " + file.string() + ": сессия больше 16777216 байт — такой файл не загрузится, не сохраняем");
    EXPECT_EQ(read_text(file), "kept");
    EXPECT_TRUE(
        shell.call("session_save", {{"data", std::string((16u << 20) + 1, 'y')}}, std::chrono::seconds(30))
            .contains("err"));
    EXPECT_EQ(read_text(file), "kept");
    const std::string at_cap(16u << 20, 'z');
    EXPECT_EQ(shell.call("session_save", {{"data", at_cap}}, std::chrono::seconds(30))["ok"], nullptr);
    EXPECT_EQ(shell.call("session_load", json::object(), std::chrono::seconds(30))["ok"], at_cap);
    EXPECT_EQ(shell.finish(), 0);
}

// The state files the window's thread reads at once are read only when they are regular files of
// a bounded size: a FIFO, a device behind a link or a huge file is refused at once, never waited
// on or read through.
TEST(SessionStore, StateFilesAreReadOnlyWhenRegularAndSmall) {
    TempHome home;
    fs::path config = home.data_dir() / "config";
    fs::create_directories(config);
    struct Case {
        const char* command;
        const char* file;
    } readers[] = {{"session_load", "session.bin"}, {"favorites_load", "favorites.json"}};
    struct Plant {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string fault;
    } plants[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "не обычный файл"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "не обычный файл"},
        {"3 GiB",
         [](const fs::path& p) {
             write_text(p, "");
             fs::resize_file(p, 3ull << 30);  // sparse: no disk is used
         },
         "файл больше 16777216 байт"},
    };
    ShellProcess shell(home.env());
    for (const auto& r : readers) {
        for (const auto& plant : plants) {
            fs::path p = config / r.file;
            plant.make(p);
            json answer = shell.call(r.command, json::object(), std::chrono::seconds(10));
            EXPECT_EQ(answer["err"], "read " + p.string() + ": " + plant.fault)
                << r.command << " " << plant.name;
            fs::remove(p);
        }
    }
    EXPECT_EQ(shell.finish(), 0);
}
