// favorites_load and favorites_save through command-shell with real files in a temporary home.
#include <gtest/gtest.h>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// The tests read the log after finish(), when the shell has ended and can add no more lines.
std::string launcher_log(const TempHome& home) {
    return read_text(home.data_dir() / "logs/launcher.log");
}

}  // namespace

// Loading filters what it returns but leaves the stored file and its folder as they were.
TEST(FavoritesCommands, LoadCleansWithoutWritingBack) {
    TempHome home;
    ShellProcess shell(home.env());
    fs::path file = home.data_dir() / "config/favorites.json";

    // A missing file gives null, which differs from the empty list a stored "[]" gives. Loading
    // must not create the config folder either.
    EXPECT_EQ(shell.call("favorites_load")["ok"], nullptr);
    EXPECT_FALSE(fs::exists(home.data_dir() / "config"));

    write_text(file, " [] \n");
    EXPECT_EQ(shell.call("favorites_load")["ok"], json::array());

    // Seven entries are stored and two survive: the repeats of "srv", the slug of 65 characters,
    // the one with a blank and the one with a slash are dropped. "Srv" stays because case counts
    // here, unlike in get_profile.
    const std::string long_slug(65, 'x');
    const std::string stored = R"(["srv","srv","srv",")" + long_slug + R"(","Srv","a b","a/b"])";
    write_text(file, stored);
    EXPECT_EQ(shell.call("favorites_load")["ok"], json::parse(R"(["srv","Srv"])"));
    EXPECT_EQ(read_text(file), stored);

    // All 300 slugs are valid and different, so only the limit of 256 applies. The first ones are
    // kept, s0 to s255.
    json many = json::array();
    for (int i = 0; i < 300; ++i) many.push_back("s" + std::to_string(i));
    write_text(file, many.dump());
    json loaded = shell.call("favorites_load")["ok"];
    ASSERT_EQ(loaded.size(), 256u);
    EXPECT_EQ(loaded.back(), "s255");
    EXPECT_EQ(shell.finish(), 0);

    std::string log = launcher_log(home);
    EXPECT_NE(log.find("[favorites] из 7 записей оставлено 2"), std::string::npos) << log;
    EXPECT_NE(log.find("[favorites] из 300 записей оставлено 256"), std::string::npos) << log;
}

TEST(FavoritesCommands, UnreadableFileIsSetAside) {
    TempHome home;
    ShellProcess shell(home.env());
    fs::path file = home.data_dir() / "config/favorites.json";
    fs::path bad = home.data_dir() / "config/favorites.json.bad";
    // Covers a wrong top-level type, trailing data, an element that is not a string, an empty file
    // and a cut-off array. Each round must also replace the .bad file left by the round before.
    for (std::string text : {R"({"a":1})", "5", R"(["a"] ["b"])", R"(["a",1])", "", "[\"a\""}) {
        write_text(file, text);
        EXPECT_EQ(shell.call("favorites_load")["ok"], nullptr) << text;
        EXPECT_FALSE(fs::exists(file)) << text;
        // The text is kept unchanged under the .bad name. The load after it finds no
        // favorites.json and gives null again.
        EXPECT_EQ(read_text(bad), text);
        EXPECT_EQ(shell.call("favorites_load")["ok"], nullptr);
    }
    // Text that is not UTF-8 is a read failure, and the file stays.
    write_text(file, "[\"caf\xE9\"]");
    // The byte E9 would begin a three-byte UTF-8 sequence, but a quote follows it. The caller gets
    // an error here, not the null of an unreadable list.
    EXPECT_EQ(err_of(shell.call("favorites_load")),
              "read " + file.string() + ": stream did not contain valid UTF-8");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(launcher_log(home).find("[favorites] " + file.string() + " не читается ("), std::string::npos);
}

TEST(FavoritesCommands, SaveWritesTheCleanedListWhole) {
    TempHome home;
    ShellProcess shell(home.env());
    fs::path file = home.data_dir() / "config/favorites.json";

    // An empty list is written as "[]" and not as a missing file, so a later load gives an empty
    // list and not null.
    EXPECT_EQ(shell.call("favorites_save", {{"slugs", json::array()}})["ok"], nullptr);
    EXPECT_EQ(read_text(file), "[]");
    // Saving filters as loading does: the second "b", "../x" and "a b" go, the order of first
    // appearance stays, and a dot inside a slug is allowed.
    EXPECT_EQ(shell.call("favorites_save", {{"slugs", {"b", "a", "b", "../x", "a b", "c.d"}}})["ok"],
              nullptr);
    EXPECT_EQ(read_text(file), R"(["b","a","c.d"])");
    EXPECT_FALSE(fs::exists(home.data_dir() / "config/favorites.json.tmp"));
    EXPECT_EQ(shell.call("favorites_load")["ok"], json::parse(R"(["b","a","c.d"])"));

    // Argument errors write nothing.
    EXPECT_EQ(err_of(shell.call("favorites_save", json::object())),
              "command favorites_save missing required key slugs");
    // One element of the wrong type refuses the whole call, so the valid "a" beside it is not
    // saved either.
    EXPECT_EQ(
        err_of(shell.call("favorites_save", {{"slugs", {"a", 5}}})),
        "invalid args `slugs` for command `favorites_save`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_text(file), R"(["b","a","c.d"])");
    EXPECT_EQ(shell.finish(), 0);
}

TEST(FavoritesCommands, FailedSaveKeepsThePreviousFile) {
    TempHome home;
    ShellProcess shell(home.env());
    fs::path config = home.data_dir() / "config";

    // The config folder cannot be made: a file has its name.
    write_text(config, "not a folder");
    json answer = shell.call("favorites_save", {{"slugs", {"a"}}});
    std::string err = err_of(answer);
    // Only the start is compared, as the rest is the system's own error text.
    EXPECT_TRUE(err.starts_with("mkdir " + config.string() + ": ")) << answer;
    // The blocking file has to go before the second half can make a real folder of that name.
    fs::remove(config);

    // The temporary file cannot be written: a folder has its name.
    write_text(config / "favorites.json", R"(["old"])");
    fs::create_directories(config / "favorites.json.tmp");
    json tmp_answer = shell.call("favorites_save", {{"slugs", {"new"}}});
    EXPECT_EQ(err_of(tmp_answer),
              "write " + (config / "favorites.json.tmp").string() + ": Is a directory (os error 21)");
    // The new list goes to the temporary name first, so a failure there leaves the old list whole.
    EXPECT_EQ(read_text(config / "favorites.json"), R"(["old"])");
    EXPECT_EQ(shell.finish(), 0);

    std::string log = launcher_log(home);
    EXPECT_NE(log.find("[favorites] не записано: " + err), std::string::npos) << log;
}

TEST(FavoritesCommands, StayInTheDefaultFolderWithAnOverride) {
    TempHome home;
    fs::path other = home.root() / "elsewhere";
    fs::create_directories(other);
    write_text(home.data_home() / "net.corvesta.launcher/data_dir_override.txt", other.string());
    ShellProcess shell(home.env());
    // An ASSERT, because without an active override the checks below would prove nothing.
    ASSERT_EQ(shell.call("get_data_dir")["ok"], other.string());
    EXPECT_EQ(shell.call("favorites_save", {{"slugs", {"x"}}})["ok"], nullptr);
    EXPECT_EQ(read_text(home.data_dir() / "config/favorites.json"), R"(["x"])");
    EXPECT_FALSE(fs::exists(other / "config"));
    EXPECT_EQ(shell.call("favorites_load")["ok"], json::parse(R"(["x"])"));
    EXPECT_EQ(shell.finish(), 0);
}
