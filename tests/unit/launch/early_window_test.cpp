/*
 * Checks the parts under the early window control one at a time: splitting toml text into lines,
 * restoring a saved line, reading and writing the JSON state, and validating instance names. Most
 * of these work on plain strings, so the edge cases need no launch and no game folder. Two
 * patterns recur: an empty optional means nothing to change or no value, which differs from an
 * empty string, and loading a damaged state file yields defaults instead of an error.
 */
#include <gtest/gtest.h>

#include "commands/launch/early_window.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {
// The UTF-8 byte order mark, which has to survive editing at the start of a file.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

TEST(EarlyWindowLines, RestoreRule) {
    const std::optional<std::string> none;
    const std::optional<std::string> was_true = "earlyWindowControl = true";
    // An empty saved value means the line was not there before and is to be removed; an empty
    // wanted value means the text needs no change. The saved line replaces the whole current one,
    // so indentation, quotes and a trailing comment go, while the line ending stays. Only the
    // first top-level line with the key is looked at, and it must hold a bare false; any other
    // value is taken as the player's own choice.
    struct Case {
        std::string name, text;
        std::optional<std::string> saved;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", "a = 1\nearlyWindowControl = false\nb = 2\n", was_true,
         "a = 1\nearlyWindowControl = true\nb = 2\n"},
        {"crlf and bom keep", std::string(kBom) + "# head\r\nearlyWindowControl = false\r\nx = 1\r\n",
         was_true, std::string(kBom) + "# head\r\nearlyWindowControl = true\r\nx = 1\r\n"},
        {"recorded none removes the line", "a = 1\r\nearlyWindowControl=false\r\nb = 2", none,
         "a = 1\r\nb = 2"},
        {"last line without ending", "earlyWindowControl = false", was_true, "earlyWindowControl = true"},
        {"comment after the value", "earlyWindowControl = false # off\n", was_true,
         "earlyWindowControl = true\n"},
        {"quoted key", "  \"earlyWindowControl\" = false\n", was_true, "earlyWindowControl = true\n"},
        {"single-quoted key", "'earlyWindowControl'=false\n", none, ""},
        {"quoted value is not false", "earlyWindowControl = \"false\"\n", was_true, std::nullopt},
        {"player set true", "earlyWindowControl = true\n", was_true, std::nullopt},
        {"no line", "a = 1\n", was_true, std::nullopt},
        {"commented line skipped", "# earlyWindowControl = false\n", was_true, std::nullopt},
        {"only top level", "[section]\nearlyWindowControl = false\n", was_true, std::nullopt},
        {"first matching line", "earlyWindowControl = true\nearlyWindowControl = false\n", was_true,
         std::nullopt},
        {"empty text", "", was_true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_early_window_control(c.text, c.saved), c.want) << c.name;
}

TEST(EarlyWindowLines, ValueAndSplit) {
    EXPECT_EQ(toml_line_value("k = false # x"), "false");
    // A key with an equals sign and nothing after it has an empty value; without the sign there is
    // no value.
    EXPECT_EQ(toml_line_value("k ="), "");
    EXPECT_EQ(toml_line_value("k"), std::nullopt);
    std::string_view bom;
    const std::string text = std::string(kBom) + "a\r\nb\n\nc";
    auto lines = split_toml_lines(text, bom);
    EXPECT_EQ(bom, kBom);
    // The mark is split off, leaving a, b, an empty line and c. Each line keeps its own ending, so
    // joining the parts again gives the same text even when endings are mixed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text, "a");
    EXPECT_EQ(lines[0].ending, "\r\n");
    EXPECT_EQ(lines[2].text, "");
    EXPECT_EQ(lines[2].ending, "\n");
    EXPECT_EQ(lines[3].ending, "");
}

TEST(EarlyWindowState, ReadingAndWriting) {
    // Missing keys take defaults and unknown keys are ignored, but a known key of the wrong type,
    // a repeated key or text after the object is refused. Null is valid for a patched entry, where
    // it means no earlier line, but not for the mode or the whole patched map.
    struct Case {
        std::string text;
        bool ok;
        std::string mode;
    } cases[] = {
        {"{}", true, "off"},
        {R"({"mode":"kept","extra":[1]})", true, "kept"},
        {R"({"mode":"trial","patched":{"b":null,"a":"earlyWindowControl = true"},"trial_slug":"a"})", true,
         "trial"},
        {R"({"mode":"sometimes"})", false, ""},
        {R"({"mode":"off","mode":"kept"})", false, ""},
        {R"({"mode":null})", false, ""},
        {R"({"patched":null})", false, ""},
        {R"({"patched":{"a":5}})", false, ""},
        {R"({"trial_slug":5})", false, ""},
        {"[]", false, ""},
        {"{", false, ""},
        {"{} x", false, ""},
    };
    for (const auto& c : cases) {
        auto s = parse_state(c.text);
        EXPECT_EQ(bool(s), c.ok) << c.text;
        if (s && c.ok) {
            EXPECT_EQ(write_early_window_mode(s->mode), c.mode) << c.text;
        }
    }
    State s = *parse_state(R"({"mode":"trial","patched":{"b":null,"a":"x = 1"},"trial_slug":"a"})");
    // Patched names come out sorted, a before b, whatever their order in the input, so equal
    // states give equal text.
    EXPECT_EQ(serialize_state(s), R"({"mode":"trial","patched":{"a":"x = 1","b":null},"trial_slug":"a"})");
    EXPECT_EQ(serialize_state(State{}), R"({"mode":"off","patched":{},"trial_slug":null})");
    // Mode names are matched with letter case, so Trial is not trial.
    EXPECT_EQ(parse_early_window_mode("Trial").error(),
              "unknown variant `Trial`, expected one of `off`, `trial`, `kept`, `failed`");
}

TEST(EarlyWindowState, DamagedOrMissingFileGivesDefaultAndStays) {
    TempHome home;
    fs::path p = home.root() / "config/early-window.json";
    // Reading a missing file gives the default state and does not create the file.
    EXPECT_EQ(read_early_window_state(p).mode, EarlyWindowMode::Off);
    EXPECT_FALSE(fs::exists(p));
    write_text(p, R"({"mode":"sometimes"})");
    EXPECT_EQ(read_early_window_state(p).mode, EarlyWindowMode::Off);
    // The damaged text stays on disk as it was; a read does not overwrite it with defaults.
    EXPECT_EQ(test::read_text(p), R"({"mode":"sometimes"})");
}

TEST(EarlyWindowFiles, ReadTextOrEmptyAndItsFailureTexts) {
    TempHome home;
    fs::create_directories(home.root() / "dir-target/x");
    // A missing file counts as empty text and not as a failure, whereas invalid UTF-8 and a
    // directory are reported with the path.
    auto r = read_text_or_empty(home.root() / "none");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "");
    // The byte E9 opens a multi-byte sequence in UTF-8, and nothing follows it here, so the text
    // is invalid.
    write_text(home.root() / "latin1", "caf\xE9");
    EXPECT_EQ(read_text_or_empty(home.root() / "latin1").error(),
              "read " + (home.root() / "latin1").string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_text_or_empty(home.root() / "dir-target").error(),
              "read " + (home.root() / "dir-target").string() + ": Is a directory (os error 21)");
}

TEST(EarlyWindowState, PatchedSlugRule) {
    // Names have 1 to 64 ASCII characters; 64 pass and 65 do not. A dot is fine inside a name but
    // not at its start, and slashes, blanks and non-ASCII letters are refused.
    for (std::string ok : {std::string("a"), std::string("Srv-1.2_x"), std::string(64, 'z')})
        EXPECT_TRUE(is_valid_patched_slug(ok)) << ok;
    for (std::string bad : {std::string(), std::string(".hidden"), std::string("a/b"), std::string("a b"),
                            std::string(65, 'z'), std::string("ж")})
        EXPECT_FALSE(is_valid_patched_slug(bad)) << bad;
}
