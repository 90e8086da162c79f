/*
 * Starts command-shell as a separate process and checks the rules shared by its commands: how an
 * answer is shaped, how names are matched with and without the ACL, and how a badly typed argument
 * is reported.
 */
#include <gtest/gtest.h>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

TEST(CommandShell, AnswersDataDirAndRejectsUnknownNames) {
    TempHome home;
    ShellProcess shell(home.env());
    // The whole answer is compared: the first call of a shell has id 1, and a success has no err
    // key.
    EXPECT_EQ(shell.call("get_data_dir"), (json{{"id", 1}, {"ok", home.data_dir().string()}}));
    // Names are matched exactly; a different case or a trailing blank makes another name.
    struct Case {
        std::string name, err;
    } cases[] = {
        {"Get_Data_Dir", "Command Get_Data_Dir not found"},
        {"get_data_dir ", "Command get_data_dir  not found"},
        {"no_such_command", "Command no_such_command not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(shell.call(c.name)["err"], c.err) << c.name;
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CommandShell, AclOfTheMainWindow) {
    TempHome home;
    // With the ACL on, an unknown name gets the ACL's refusal and not the "not found" text of the
    // test above.
    ShellProcess shell(home.env(), {"--acl", "main"});
    EXPECT_EQ(shell.call("get_data_dir")["ok"], home.data_dir().string());
    // Unknown names and the install commands the window is not granted are refused by the ACL.
    for (std::string name : {"Get_Data_Dir", "no_such_command", "download_build_v2", "fetch_manifest_v2",
                             "fetch_build_runtime_v2"})
        EXPECT_EQ(shell.call(name)["err"], "Command " + name + " not allowed by ACL") << name;
    EXPECT_EQ(shell.call("uninstall_find_blockers")["ok"], json::array());
    EXPECT_EQ(shell.finish(), 0);
}

TEST(CommandShell, ArgumentReaderTexts) {
    TempHome home;
    ShellProcess shell(home.env());
    EXPECT_EQ(shell.call("set_data_dir_override", {{"path", 5}})["err"],
              "invalid args `path` for command `set_data_dir_override`: invalid type: integer `5`, expected "
              "a string");
    EXPECT_EQ(shell.finish(), 0);
}
