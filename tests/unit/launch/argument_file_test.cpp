#include "commands/launch/argument_file.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "commands/install/natives.hpp"
#include "core/launcher_log.hpp"
#include "support/emptied_folder.hpp"
#include "support/temp_home.hpp"

namespace corvesta::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::empties;
using test::folder_empty;
using test::write_text;

TEST(ArgumentFile, GoesOnceReadOrAtTheLimit) {
    test::TempHome home;
    home.apply_to_process();
    auto folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();

    // Read whole and closed, as the java launcher does.
    auto whole = ArgumentFile::create(*folder, {"-Dx=1"});
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_TRUE((*whole)->watched());
    ASSERT_TRUE((*whole)->remove_once_read(std::chrono::minutes(10)));
    EXPECT_EQ(test::read_text((*whole)->path()), "\"-Dx=1\"\n");
    EXPECT_TRUE(empties(*folder));

    // Nobody reads it: it goes at the limit, and the log says so (a JVM a slow wrapper starts
    // after that will not find it).
    init_launcher_log(home.data_dir());
    auto unread = ArgumentFile::create(*folder, {"-Dx=2"});
    ASSERT_TRUE(unread) << unread.error();
    const std::string said = fmt::format("[launch] файл параметров игры {} никто не прочитал за 0 с — удалён",
                                         (*unread)->path().string());
    ASSERT_TRUE((*unread)->remove_once_read(50ms));
    EXPECT_TRUE(empties(*folder));
    auto logged = [&] {
        return test::read_text(home.data_dir() / "logs/launcher.log").find(said) != std::string::npos;
    };
    for (int i = 0; i < 3000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged());

    // Removed before anyone read it (the game ended): the wait ends with it, the handle goes.
    std::weak_ptr<ArgumentFile> gone;
    {
        auto early = ArgumentFile::create(*folder, {"-Dx=3"});
        ASSERT_TRUE(early) << early.error();
        gone = *early;
        ASSERT_TRUE((*early)->remove_once_read(std::chrono::minutes(10)));
        (*early)->remove();
    }
    EXPECT_TRUE(folder_empty(*folder));
    for (int i = 0; i < 3000 && !gone.expired(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone.expired());
    // Only the limit is a loss worth a line: a read file, or one the game's end took, is not.
    EXPECT_EQ(test::read_text(home.data_dir() / "logs/launcher.log").find("никто не прочитал за 600 с"),
              std::string::npos);
}

// A process that stays until it is killed, and one that has ended.
struct Processes {
    pid_t live = 0, ended = 0;
    Processes() {
        live = ::fork();
        if (live == 0) {
            ::pause();
            ::_exit(0);
        }
        ended = ::fork();
        if (ended == 0) ::_exit(0);
        ::waitpid(ended, nullptr, 0);
    }
    ~Processes() {
        ::kill(live, SIGKILL);
        ::waitpid(live, nullptr, 0);
    }
};

TEST(ArgumentFile, FilesOfEndedWritersGoWhateverTheirAge) {
    struct Parsed {
        const char* name;
        std::optional<std::pair<uint32_t, uint64_t>> writer;
    } parsed[] = {
        {"123-1700000000-0123abcd.args", std::pair<uint32_t, uint64_t>{123, 1700000000}},
        {"7-0-x.args", std::pair<uint32_t, uint64_t>{7, 0}},
        {"0-1-x.args", std::nullopt},
        {"12-x-a.args", std::nullopt},
        {"12-3-.args", std::nullopt},
        {"12-3-a.txt", std::nullopt},
        {"0123abcd.args", std::nullopt},
        {"4294967296-1-a.args", std::nullopt},
        {"-1-a.args", std::nullopt},
    };
    for (const auto& p : parsed) {
        auto w = argument_file_writer(p.name);
        ASSERT_EQ(w.has_value(), p.writer.has_value()) << p.name;
        if (w) {
            EXPECT_EQ(std::pair(w->pid, w->start), *p.writer) << p.name;
        }
    }

    test::TempHome home;
    home.apply_to_process();
    auto folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();
    Processes procs;
    auto start_of = [](pid_t pid) { return install::process_start_seconds(uint32_t(pid)).value_or(0); };
    const uint64_t own = start_of(::getpid()), live = start_of(procs.live);
    ASSERT_GT(own, 0u);
    ASSERT_GT(live, 0u);
    struct Case {
        std::string name;
        bool kept;
    } cases[] = {
        {fmt::format("{}-{}-a.args", ::getpid(), own), true},
        {fmt::format("{}-{}-b.args", procs.live, live), true},
        {fmt::format("{}-0-c.args", procs.live), true},
        // The pid now belongs to a process started at another time: its writer is gone.
        {fmt::format("{}-{}-d.args", procs.live, live - 3600), false},
        {fmt::format("{}-{}-e.args", ::getpid(), own - 3600), false},
        {fmt::format("{}-{}-f.args", procs.ended, own), false},
        {fmt::format("{}-0-g.args", procs.ended), false},
        // Written without a writer in its name (an older launcher's).
        {"0123abcd.args", false},
        {"notes.txt", true},
    };
    auto write_all = [&] {
        for (const auto& c : cases) write_text(*folder / c.name, "\"-Dcorvesta.session.token=t\"\n");
    };
    auto check = [&](const char* when) {
        for (const auto& c : cases) EXPECT_EQ(fs::exists(*folder / c.name), c.kept) << when << " " << c.name;
    };
    // At each launch, before its own file is written.
    write_all();
    auto f = ArgumentFile::create(*folder, {"-Dx=1"});
    ASSERT_TRUE(f) << f.error();
    check("launch");
    EXPECT_EQ(argument_file_writer((*f)->path().filename().string())->pid, uint32_t(::getpid()));
    (*f)->remove();
    // At the start of the launcher.
    write_all();
    remove_ended_argument_files_at_start();
    check("start");
    // A folder that is a directory entry of its own kind is never taken for a file.
    fs::create_directories(*folder / "9-9-dir.args");
    EXPECT_EQ(remove_ended_argument_files(*folder), 0u);
    EXPECT_TRUE(fs::is_directory(*folder / "9-9-dir.args"));
}

TEST(ArgumentFile, QuotingFolderAndFileModes) {
    EXPECT_EQ(argument_file_quote("plain"), "\"plain\"");
    EXPECT_EQ(argument_file_quote("a \"b\" \\ \n\r\t\f"), R"("a \"b\" \\ \n\r\t\f")");
    EXPECT_EQ(argument_file_text({"-Xmx1m", ""}), "\"-Xmx1m\"\n\"\"\n");

    test::TempHome home;
    home.apply_to_process();
    auto folder = argument_file_folder();
    ASSERT_TRUE(folder) << folder.error();
    // A folder left open to others is closed again.
    fs::permissions(*folder, fs::perms::all);
    ASSERT_TRUE(argument_file_folder());
    EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
    {
        auto f = ArgumentFile::create(*folder, {"-Dx=1"});
        ASSERT_TRUE(f) << f.error();
        EXPECT_EQ(fs::status((*f)->path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(test::read_text((*f)->path()), "\"-Dx=1\"\n");
        EXPECT_EQ((*f)->argument(), "@" + (*f)->path().string());
        (*f)->remove();
        EXPECT_FALSE(fs::exists((*f)->path()));
        (*f)->remove();
    }
    // A link in the folder's place is replaced by a real, private folder; its target is left alone.
    fs::remove_all(*folder);
    fs::create_directories(home.root() / "elsewhere");
    write_text(home.root() / "elsewhere" / "keep", "x");
    fs::create_directory_symlink(home.root() / "elsewhere", *folder);
    auto replaced = argument_file_folder();
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(*replaced, *folder);
    EXPECT_FALSE(fs::is_symlink(*folder));
    EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(home.root() / "elsewhere" / "keep"));
    EXPECT_TRUE(fs::is_directory(home.root() / "elsewhere"));
    // A link to a missing place goes the same way.
    fs::remove_all(*folder);
    fs::create_directory_symlink(home.root() / "nowhere", *folder);
    ASSERT_TRUE(argument_file_folder());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(*folder)));
    EXPECT_FALSE(fs::exists(home.root() / "nowhere"));
}

}  // namespace
}  // namespace corvesta::launch
