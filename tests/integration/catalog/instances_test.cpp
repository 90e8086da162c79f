// instance_info and delete_instance through command-shell with real folders and links.
#include <gtest/gtest.h>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// Builds the complete expected answer, so that a comparison also catches extra or missing keys.
json info(const std::string& slug, const fs::path& path, bool exists, uint64_t bytes, uint64_t files) {
    return {{"slug", slug},
            {"path", path.string()},
            {"exists", exists},
            {"sizeBytes", bytes},
            {"fileCount", files}};
}

}  // namespace

TEST(InstanceCommands, InfoMeasuresWithoutFollowingLinks) {
    TempHome home;
    ShellProcess shell(home.env(), {"--acl", "main"});
    fs::path inst = home.data_dir() / "instances/srv";

    // An instance that does not exist is a normal answer with zeros and the path it would have.
    // Asking must not create the instances folder.
    EXPECT_EQ(shell.call("instance_info", {{"slug", "srv"}})["ok"], info("srv", inst, false, 0, 0));
    EXPECT_FALSE(fs::exists(home.data_dir() / "instances"));

    write_text(inst / "ten.bin", std::string(10, 'x'));
    write_text(inst / ".minecraft/five.bin", std::string(5, 'y'));
    write_text(home.root() / "outside/big.bin", std::string(1 << 16, 'z'));
    fs::create_symlink(home.root() / "outside/big.bin", inst / "big-link");
    fs::create_directory_symlink(home.root() / "outside", inst / ".minecraft/outside-link");
    // The two real files give 10 + 5 = 15 bytes. Following either link would add the 65536 bytes
    // outside. The slug is trimmed, and the answer carries the trimmed form.
    EXPECT_EQ(shell.call("instance_info", {{"slug", " \tsrv  "}})["ok"], info("srv", inst, true, 15, 2));

    // A plain file where the folder would be does not count as a folder.
    write_text(home.data_dir() / "instances/plain", "x");
    EXPECT_EQ(shell.call("instance_info", {{"slug", "plain"}})["ok"]["exists"], false);
    EXPECT_EQ(shell.finish(), 0);
}

TEST(InstanceCommands, SlugsThatCannotNameOneFolder) {
    TempHome home;
    ShellProcess shell(home.env());
    write_text(home.data_dir() / "secret.txt", "s");
    // Holds Windows device names in either case and with an extension, a trailing dot, both kinds
    // of slash, a colon and a NUL byte. They are refused although Linux allows several of them.
    // The last entry needs its length of 3, or the string would end at the NUL.
    const std::vector<std::string> refused = {"com1",  "Lpt0", "aux.backup",          "con",
                                              "name.", "..",   "../config",           "a/b",
                                              "a\\b",  "c:x",  std::string("a\0b", 3)};
    for (const auto& slug : refused) {
        for (std::string cmd : {"instance_info", "delete_instance"}) {
            // Both commands must apply the same rule, so that a slug refused for reading cannot be
            // used for deleting.
            EXPECT_EQ(err_of(shell.call(cmd, {{"slug", slug}})), "Недопустимое имя сборки: " + slug)
                << cmd << slug;
        }
    }
    // A slug that is empty after trimming has a message of its own.
    EXPECT_EQ(err_of(shell.call("delete_instance", {{"slug", " \t "}})), "Сборка не указана");
    // Only the exact device names are reserved; longer names that begin like one are accepted.
    for (std::string slug : {"console", "com10"})
        EXPECT_EQ(shell.call("instance_info", {{"slug", slug}})["ok"]["exists"], false) << slug;
    EXPECT_EQ(err_of(shell.call("instance_info", json::object())),
              "command instance_info missing required key slug");
    EXPECT_EQ(
        err_of(shell.call("delete_instance", {{"slug", 1}})),
        "invalid args `slug` for command `delete_instance`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(shell.finish(), 0);
    // "../config" and ".." point out of the instances folder; this file beside it must survive the
    // delete calls.
    EXPECT_EQ(read_text(home.data_dir() / "secret.txt"), "s");
}

TEST(InstanceCommands, DeleteRemovesLinksNotTheirTargets) {
    TempHome home;
    ShellProcess shell(home.env());
    fs::path instances = home.data_dir() / "instances";
    fs::path outside = home.root() / "outside";
    write_text(outside / "keep.bin", "keep");

    // Deleting an instance that was never there succeeds with 0 bytes freed.
    EXPECT_EQ(shell.call("delete_instance", {{"slug", "never"}})["ok"], 0);

    write_text(instances / "srv/ten.bin", std::string(10, 'x'));
    write_text(instances / "srv/.minecraft/mods/five.jar", std::string(5, 'y'));
    fs::create_directory_symlink(outside, instances / "srv/.minecraft/saves");
    fs::create_symlink(outside / "keep.bin", instances / "srv/.minecraft/keep-link");
    // The result is the number of bytes freed, 10 + 5. The two links add nothing to it.
    EXPECT_EQ(shell.call("delete_instance", {{"slug", " srv "}})["ok"], 15);
    // symlink_status looks at the name itself; plain exists() follows links and would report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances / "srv")));
    EXPECT_EQ(shell.call("instance_info", {{"slug", "srv"}})["ok"]["exists"], false);
    EXPECT_EQ(read_text(outside / "keep.bin"), "keep");

    // A game folder that is itself a link loses only the link.
    fs::create_directories(instances);
    fs::create_directory_symlink(outside, instances / "linked");
    // For the instance folder itself a link to a folder counts as existing, while links inside it
    // are not followed.
    EXPECT_EQ(shell.call("instance_info", {{"slug", "linked"}})["ok"]["exists"], true);
    json freed = shell.call("delete_instance", {{"slug", "linked"}});
    // Only success is checked here, not the number of bytes reported.
    EXPECT_TRUE(freed.contains("ok")) << freed;
    EXPECT_FALSE(fs::exists(fs::symlink_status(instances / "linked")));
    EXPECT_EQ(read_text(outside / "keep.bin"), "keep");
    EXPECT_EQ(shell.finish(), 0);
}

TEST(InstanceCommands, FoldersLieUnderTheOverride) {
    TempHome home;
    fs::path other = home.root() / "elsewhere";
    write_text(other / "instances/srv/a.bin", "abc");
    // The blanks and the newline around the path must be trimmed, or the folder would not be
    // found.
    write_text(home.data_home() / "net.corvesta.launcher/data_dir_override.txt",
               "  " + other.string() + "\n");
    ShellProcess shell(home.env());
    // Three bytes in one file, measured under the override and not in the default folder.
    EXPECT_EQ(shell.call("instance_info", {{"slug", "srv"}})["ok"],
              info("srv", other / "instances/srv", true, 3, 1));
    EXPECT_EQ(shell.call("delete_instance", {{"slug", "srv"}})["ok"], 3);
    EXPECT_FALSE(fs::exists(other / "instances/srv"));
    EXPECT_EQ(shell.finish(), 0);
}
