/*
 * Checks the two text operations that a config overlay rests on, by exact result and without a
 * game folder. The merge cases are a table of plain strings run through one loop. The hash cases
 * write small files into a temporary home, because that function reads from disk, and compare the
 * optional results with each other rather than with fixed digests.
 */
#include <gtest/gtest.h>

#include "commands/install/overlay_merge.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::install;
using corvesta::test::TempHome;
using corvesta::test::write_text;
namespace fs = std::filesystem;

TEST(OverlayMerge, PlayerValuesOfListedKeys) {
    struct Case {
        // The build's text is the frame and the player's only supplies values: in the first row a
        // stays 1 because only S.b is listed, while b becomes 8. A trailing comment goes with the
        // value it follows, so "old # note" becomes "new".
        std::string name, build, player;
        std::vector<std::string> keys;
        std::string want;
    } cases[] = {
        {"section and top-level keys",
         "a = 1\n[S]\nb = 2\n",
         "a = 9\n[S]\nb = 8\n",
         {"S.b"},
         "a = 1\n[S]\nb = 8\n"},
        {"key with a space never gives a value", "my key = 1\n", "my key = 2\n", {"my key"}, "my key = 1\n"},
        {"missing player key", "x=1", "y=2", {"x"}, "x=1"},
        {"same value after trimming", "x = 1", "x=1   ", {"x"}, "x = 1"},
        {"indent, spaces and comment", "  k = old # note\n", "k=new\n", {"k"}, "  k = new\n"},
        {"CRLF kept, no final LF kept", "k=1\r\nz=0", "k=2\r\n", {"k"}, "k=2\r\nz=0"},
        {"invalid UTF-8 copied", "k=\xff\nj=1\n", "j=5\n", {"j", "k"}, "k=\xff\nj=5\n"},
        {"empty brackets reset the section", "[S]\n[]\nk=1\n", "k=3\n", {"k"}, "[S]\n[]\nk=3\n"},
        {"later player line wins, comments skipped", "k=1\n", "k=2\n# k=7\nk=4\n", {"k"}, "k=4\n"},
        {"key names are case-sensitive", "K=1\n", "K=2\n", {"k"}, "K=1\n"},
        {"Unicode white space trimmed, the build's kept after '='",
         "k =\u3000\u00a0old\n",
         "\u2003k\u2003=\u00a0new\u3000\n",
         {"k"},
         "k =\u3000\u00a0new\n"},
        {"a value of white space only keeps it all", "k=\u3000 ", "k=v", {"k"}, "k=\u3000 v"},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_player_keys(c.build, c.player, c.keys), c.want) << c.name;
}

TEST(OverlayMerge, NormalizedConfigHash) {
    TempHome home;
    auto file = [&](const std::string& name, const std::string& text) {
        fs::path p = home.root() / name;
        write_text(p, text);
        return p;
    };
    // Both a and b come down to "key = 1" and "other = 2", so full-line comments, blank lines,
    // outer spaces and CRLF must not count.
    auto a = normalized_config_hash("config/a.toml", file("a.toml", "# top\nkey = 1\n\n  other = 2  \n"));
    auto b =
        normalized_config_hash("config/a.toml", file("b.toml", "key = 1\r\n# different comment\nother = 2"));
    auto c = normalized_config_hash("config/a.toml", file("c.toml", "key = 3\nother = 2\n"));
    // A comment after a value stays part of its line, so this hash differs from a's.
    auto d = normalized_config_hash("config/a.toml", file("d.toml", "key = 1 # trailing\nother = 2\n"));
    // Stops here on an empty result, since the checks below dereference all four.
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, *c);
    EXPECT_NE(*a, *d);
    EXPECT_TRUE(normalized_config_hash("CONFIG/X.CFG", file("e.cfg", "k=1")));
    EXPECT_FALSE(normalized_config_hash("config/a.json", file("f.json", "k=1")));
    // std::filesystem sees no extension in a bare ".ini", yet it must be accepted.
    EXPECT_TRUE(normalized_config_hash(".ini", file("g.ini", "k=1")));
    EXPECT_FALSE(normalized_config_hash("config/a.toml", home.root() / "missing.toml"));
    // 65536 bytes is the largest size accepted; one more gives no hash.
    EXPECT_TRUE(normalized_config_hash("config/a.toml", file("h.toml", std::string(65536, '#'))));
    EXPECT_FALSE(normalized_config_hash("config/a.toml", file("i.toml", std::string(65537, '#'))));
    EXPECT_FALSE(normalized_config_hash("config/a.toml", file("j.toml", "k = \"\"\"\nmulti\n\"\"\"\n")));
    EXPECT_FALSE(normalized_config_hash("config/a.toml", file("k.toml", "k = '''x'''\n")));
}
