// early_window_status and early_window_set_mode through command-shell with real state and fml.toml files.
#include <gtest/gtest.h>

#include "support/shell_process.hpp"
#include "support/temp_home.hpp"

using namespace corvesta::test;

namespace {

// Kept apart from the text that follows it, because a hex escape in a literal takes in every hex
// digit after it.
const std::string kBom = "\xEF\xBB\xBF";

// Only builds paths and reads files. There is one state file for all builds, and one fml.toml for
// each slug.
struct EarlyWindowHome {
    TempHome home;
    fs::path state() const { return home.data_dir() / "config/early-window.json"; }
    fs::path toml(const std::string& slug) const {
        return home.data_dir() / "instances" / slug / ".minecraft/config/fml.toml";
    }
    // The tests read the log after shell.finish() has returned, so the lines of the whole session
    // can be checked together.
    std::string log() const { return read_text(home.data_dir() / "logs/launcher.log"); }
};

}  // namespace

TEST(EarlyWindowCommands, StatusWithoutStateCreatesNothing) {
    EarlyWindowHome h;
    ShellProcess shell(h.home.env(), {"--acl", "main"});
    EXPECT_EQ(shell.call("early_window_status")["ok"], json::parse(R"({"mode":"off","trialSlug":null})"));
    // Asking for the status must not create the config folder as a side effect.
    EXPECT_FALSE(fs::exists(h.home.data_dir() / "config"));

    // The shell is already running, so the new answer shows that the file is read on each call.
    // The unknown key is ignored, and trial_slug in the file becomes trialSlug in the answer.
    write_text(h.state(), R"({"mode":"trial","patched":{},"trial_slug":"srv","later":1})");
    EXPECT_EQ(shell.call("early_window_status")["ok"], json::parse(R"({"mode":"trial","trialSlug":"srv"})"));
    // A damaged file reads as the default and stays for the next write to replace.
    write_text(h.state(), R"({"mode":"sometimes"})");
    EXPECT_EQ(shell.call("early_window_status")["ok"]["mode"], "off");
    EXPECT_EQ(read_text(h.state()), R"({"mode":"sometimes"})");
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(h.log().find("[early-window] " + h.state().string() + " испорчен ("), std::string::npos)
        << h.log();
}

TEST(EarlyWindowCommands, KeptAndTrialLeaveTheFilesAlone) {
    EarlyWindowHome h;
    // The file says false while the recorded line says true, so a restore would be visible as a
    // change of this text.
    const std::string toml = "earlyWindowControl = false\n";
    write_text(h.toml("srv"), toml);
    write_text(h.state(),
               R"({"mode":"trial","patched":{"srv":"earlyWindowControl = true"},"trial_slug":"srv"})");
    ShellProcess shell(h.home.env());
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "kept"}})["ok"], nullptr);
    // A mode change never clears the trial build.
    EXPECT_EQ(read_text(h.state()),
              R"({"mode":"kept","patched":{"srv":"earlyWindowControl = true"},"trial_slug":"srv"})");
    // The map form with a null value means the same as the plain string "trial".
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", {{"trial", nullptr}}}})["ok"], nullptr);
    EXPECT_EQ(read_text(h.state()),
              R"({"mode":"trial","patched":{"srv":"earlyWindowControl = true"},"trial_slug":"srv"})");
    // Checked before the switch to off, which is the mode that gives lines back.
    EXPECT_EQ(read_text(h.toml("srv")), toml);
    // Even off leaves the trial build in place, as the status after it shows.
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "off"}})["ok"], nullptr);
    EXPECT_EQ(shell.call("early_window_status")["ok"], json::parse(R"({"mode":"off","trialSlug":"srv"})"));
    EXPECT_EQ(shell.finish(), 0);
    std::string log = h.log();
    // The log writes modes with a capital letter, while the state file and the arguments use lower
    // case.
    EXPECT_NE(log.find("[early-window] режим → Kept"), std::string::npos) << log;
    EXPECT_NE(log.find("[early-window] режим → Trial"), std::string::npos) << log;
}

// A single switch to off handles nine recorded entries: five slugs, each with a different outcome,
// and four names that are not accepted. Entries that are dealt with leave the record, and one that
// fails stays for a later attempt.
TEST(EarlyWindowCommands, OffAndFailedPutTheBuildsLinesBack) {
    EarlyWindowHome h;
    // CRLF with a byte-order mark and comments; the recorded line comes back byte for byte.
    write_text(h.toml("crlf"),
               kBom + "# Forge\r\nfoo = 1\r\nearlyWindowControl = false # by launcher\r\n[x]\r\n");
    // Recorded none: the launcher added the line, so it goes.
    write_text(h.toml("added"), "a = 1\nearlyWindowControl = false\n");
    // The player switched it back on meanwhile: nothing to undo.
    write_text(h.toml("player"), "earlyWindowControl = true\n");
    // A build whose file cannot be replaced keeps its entry.
    write_text(h.toml("stuck"), "earlyWindowControl = false\n");
    // A folder at the temporary file's path makes the write fail. Unlike removed permissions, this
    // also stops a process running as root.
    fs::create_directories(h.toml("stuck").string() + ".tmp");
    // Names that could leave the instances folder are dropped untouched.
    write_text(h.home.data_dir() / "config/fml.toml", "earlyWindowControl = false\n");
    // This is where the name ".." would lead: instances/../.minecraft is .minecraft directly in
    // the data folder.
    write_text(h.home.data_dir() / ".minecraft/config/fml.toml", "earlyWindowControl = false\n");
    // A string is the line the build had before, and null means it had none. "gone" has no game
    // folder at all, and "con" is a device name reserved on Windows.
    json patched = {{"crlf", "earlyWindowControl = true"},
                    {"added", nullptr},
                    {"player", "earlyWindowControl = true"},
                    {"stuck", "earlyWindowControl = true"},
                    {"gone", "earlyWindowControl = true"},
                    {"..", "x"},
                    {".hidden", "x"},
                    {"../../config", "x"},
                    {"con", "x"}};
    write_text(h.state(), json{{"mode", "kept"}, {"patched", patched}, {"trial_slug", nullptr}}.dump());

    ShellProcess shell(h.home.env());
    // One build that cannot be restored does not make the command fail.
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "off"}})["ok"], nullptr);
    // The whole line is replaced, so the comment after the value goes with it, while the
    // byte-order mark, the CRLF endings and the other lines stay.
    EXPECT_EQ(read_text(h.toml("crlf")), kBom + "# Forge\r\nfoo = 1\r\nearlyWindowControl = true\r\n[x]\r\n");
    EXPECT_EQ(read_text(h.toml("added")), "a = 1\n");
    EXPECT_EQ(read_text(h.toml("player")), "earlyWindowControl = true\n");
    EXPECT_EQ(read_text(h.toml("stuck")), "earlyWindowControl = false\n");
    EXPECT_EQ(read_text(h.home.data_dir() / "config/fml.toml"), "earlyWindowControl = false\n");
    EXPECT_EQ(read_text(h.home.data_dir() / ".minecraft/config/fml.toml"), "earlyWindowControl = false\n");
    // An entry for a missing build is dropped without creating its folder.
    EXPECT_FALSE(fs::exists(h.home.data_dir() / "instances/gone"));
    // Only "stuck" is left. The player's own change and the missing build count as settled, just
    // like the restored lines.
    EXPECT_EQ(read_text(h.state()),
              R"({"mode":"off","patched":{"stuck":"earlyWindowControl = true"},"trial_slug":null})");

    // Once the file can be written, "failed" undoes the rest.
    fs::remove(h.toml("stuck").string() + ".tmp");
    // The failed mode gives lines back in the same way as off, and picks up the entry left over
    // from the first call.
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "failed"}})["ok"], nullptr);
    EXPECT_EQ(read_text(h.toml("stuck")), "earlyWindowControl = true\n");
    EXPECT_EQ(read_text(h.state()), R"({"mode":"failed","patched":{},"trial_slug":null})");
    EXPECT_EQ(shell.finish(), 0);

    std::string log = h.log();
    for (std::string slug : {"..", ".hidden", "../../config", "con"})
        EXPECT_NE(log.find("[early-window] запись о сборке «" + slug + "» отброшена: имя негодно"),
                  std::string::npos)
            << slug;
    // The message names the temporary file, not fml.toml, since that is the write that failed.
    // Error 21 is EISDIR on Linux.
    EXPECT_NE(log.find("[early-window] stuck: не вернули — write " + h.toml("stuck").string() +
                       ".tmp: Is a directory (os error 21); вернём при запуске"),
              std::string::npos)
        << log;
}

TEST(EarlyWindowCommands, EverySetRewritesTheStateAndAFailedWriteFails) {
    EarlyWindowHome h;
    ShellProcess shell(h.home.env());
    // The mode is already kept, so the rewrite shows in the other fields: the unknown key goes,
    // and the missing patched and trial_slug are written out.
    write_text(h.state(), R"({"mode":"kept","unknown":true})");
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "kept"}})["ok"], nullptr);
    EXPECT_EQ(read_text(h.state()), R"({"mode":"kept","patched":{},"trial_slug":null})");
    // The same again in the same process. A shell that skipped the write because it remembered the
    // mode would leave the unknown key in the file.
    write_text(h.state(), R"({"mode":"kept","unknown":true})");
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "kept"}})["ok"], nullptr);
    EXPECT_EQ(read_text(h.state()), R"({"mode":"kept","patched":{},"trial_slug":null})");

    // Blocks the temporary file of the state itself. The same text is then expected in the answer
    // and, after a prefix, in the log.
    fs::create_directories(h.state().string() + ".tmp");
    std::string want = "write " + h.state().string() + ".tmp: Is a directory (os error 21)";
    EXPECT_EQ(err_of(shell.call("early_window_set_mode", {{"mode", "trial"}})), want);
    // The old state survives the failed write, because the new text goes to the temporary file
    // first.
    EXPECT_EQ(shell.call("early_window_status")["ok"]["mode"], "kept");
    EXPECT_EQ(shell.finish(), 0);
    EXPECT_NE(h.log().find("[early-window] режим не записан: " + want), std::string::npos);
}

TEST(EarlyWindowCommands, ModeArgumentForms) {
    EarlyWindowHome h;
    ShellProcess shell(h.home.env());
    const std::string prefix = "invalid args `mode` for command `early_window_set_mode`: ";
    // err is compared with the whole message, not a part of it. The rows cover an unknown name, a
    // wrong letter case, maps with no key and with two, and values that are neither string nor
    // map.
    struct Case {
        json mode;
        std::string err;
    } cases[] = {
        {"sometimes",
         prefix + "unknown variant `sometimes`, expected one of `off`, `trial`, `kept`, `failed`"},
        {"Off", prefix + "unknown variant `Off`, expected one of `off`, `trial`, `kept`, `failed`"},
        {json::object(), prefix + "invalid length 0, expected map with a single key"},
        {{{"off", nullptr}, {"kept", nullptr}}, prefix + "invalid length 2, expected map with a single key"},
        {5, prefix + "invalid type: integer `5`, expected string or map"},
        {json::array({"off"}), prefix + "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(err_of(shell.call("early_window_set_mode", {{"mode", c.mode}})), c.err);
    // A missing key has a message of its own, different from the one for a bad value.
    EXPECT_EQ(err_of(shell.call("early_window_set_mode", json::object())),
              "command early_window_set_mode missing required key mode");
    // None of the refused calls may have written the state, not even with a default mode.
    EXPECT_FALSE(fs::exists(h.state()));
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", {{"failed", nullptr}}}})["ok"], nullptr);
    EXPECT_EQ(shell.call("early_window_status")["ok"]["mode"], "failed");
    EXPECT_EQ(shell.finish(), 0);
}

TEST(EarlyWindowCommands, StateInDefaultFolderGameFoldersUnderOverride) {
    EarlyWindowHome h;
    // Stands for the data folder the player chose. The builds are looked up here, while the state
    // file stays in the default place.
    fs::path other = h.home.root() / "elsewhere";
    write_text(other / "instances/srv/.minecraft/config/fml.toml", "earlyWindowControl = false\n");
    // Written before the shell starts, so the override is already there for its first command.
    write_text(h.home.data_home() / "net.corvesta.launcher/data_dir_override.txt", other.string());
    // trial_slug is left out here, and the rewritten file below has it as null.
    write_text(h.state(), R"({"mode":"kept","patched":{"srv":"earlyWindowControl = true"}})");
    ShellProcess shell(h.home.env());
    EXPECT_EQ(shell.call("early_window_set_mode", {{"mode", "off"}})["ok"], nullptr);
    EXPECT_EQ(read_text(other / "instances/srv/.minecraft/config/fml.toml"), "earlyWindowControl = true\n");
    EXPECT_EQ(read_text(h.state()), R"({"mode":"off","patched":{},"trial_slug":null})");
    // The state must not be written a second time under the chosen folder.
    EXPECT_FALSE(fs::exists(other / "config"));
    EXPECT_EQ(shell.finish(), 0);
}
