/*
 * Runs the early window control against real files in a temporary home: the fml.toml of one
 * instance and the launcher's state file. A test writes the starting toml, sets the mode in the
 * state file, applies the control and then reads both files back. The state file links the calls,
 * because it holds the original line of each changed instance, and switching the mode off later
 * depends on that record.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/launch/early_window.hpp"
#include "core/app_state.hpp"
#include "support/temp_home.hpp"

using namespace corvesta;
using namespace corvesta::launch;
using corvesta::test::read_text;
using corvesta::test::TempHome;
using corvesta::test::write_text;

namespace {

struct Fixture {
    TempHome home;
    AppState st;
    fs::path game;
    fs::path toml;
    fs::path state;
    // The temporary home is applied to the process before the state path is asked for, because
    // that call takes no argument and can go only by process-wide settings. The toml file is not
    // created here, so a test that writes none starts without it.
    Fixture() {
        home.apply_to_process();
        game = home.data_dir() / "instances" / "alpha" / ".minecraft";
        toml = game / "config" / "fml.toml";
        state = *early_window_state_path();
    }
    // Reads the state first and changes the mode alone, so records left by an earlier apply
    // survive. Writing a fresh State would lose the saved line that a restore needs. A failed
    // ASSERT leaves this helper only, not the calling test.
    void mode(EarlyWindowMode m) {
        State s = read_early_window_state(state);
        s.mode = m;
        ASSERT_TRUE(write_early_window_state(state, s));
    }
    // The outer result tells whether the work succeeded; the inner optional holds a message for
    // the player and is empty when there was nothing to do.
    Result<std::optional<std::string>> apply(std::string_view loader = "forge",
                                             std::string_view mc = "1.20.1") {
        return apply_early_window_control(st, "alpha", game, loader, mc);
    }
};

}  // namespace

TEST(EarlyWindowApply, WhichBuildsAreConcerned) {
    // Forge and NeoForge, in any letter case, are concerned from Minecraft 1.20 on, or earlier if
    // the toml already has the line. For Fabric even an existing line changes nothing. A snapshot
    // name such as 24w14a does not parse as a version and is not concerned by itself.
    struct Case {
        const char* loader;
        const char* mc;
        bool line, want;
    } cases[] = {{"fabric", "1.20.1", true, false}, {"Forge", "1.19.2", false, false},
                 {"NeoForge", "1.21", false, true}, {"forge", "1.19.2", true, true},
                 {"forge", "2", false, true},       {"forge", "+1.+20", false, true},
                 {"forge", "24w14a", false, false}};
    for (const auto& c : cases)
        EXPECT_EQ(early_window_concerns(c.loader, c.mc, c.line), c.want) << c.loader << c.mc;
}

TEST(EarlyWindowApply, KeptWithoutFileCreatesIt) {
    Fixture f;
    f.mode(EarlyWindowMode::Kept);
    auto r = f.apply();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Заставка загрузки Forge выключена — так настроено после вылета драйвера");
    EXPECT_EQ(read_text(f.toml), "earlyWindowControl = false\n");
    State s = read_early_window_state(f.state);
    // The count comes first because the subscript below would insert a missing entry. An entry
    // without text records that the file had no such line, so a restore has to remove it rather
    // than write an old one back.
    ASSERT_EQ(s.patched.count("alpha"), 1u);
    EXPECT_FALSE(s.patched["alpha"]);
    // A Fabric build is left alone.
    auto fabric = apply_early_window_control(f.st, "beta", f.home.root() / "b", "fabric", "1.20.1");
    ASSERT_TRUE(fabric);
    EXPECT_FALSE(*fabric);
}

TEST(EarlyWindowApply, TrialThenOffRestoresCrlfLine) {
    Fixture f;
    const std::string original = "# fml\r\nearlyWindowControl = true\r\n[section]\r\nx = 1\r\n";
    write_text(f.toml, original);
    f.mode(EarlyWindowMode::Trial);
    auto r = f.apply("forge", "1.19.2");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Заставка загрузки Forge выключена — пробный запуск после вылета драйвера");
    EXPECT_EQ(read_text(f.toml), "# fml\r\nearlyWindowControl = false\r\n[section]\r\nx = 1\r\n");
    State s = read_early_window_state(f.state);
    EXPECT_EQ(s.trial_slug, "alpha");
    // The record holds the line without its CRLF; the ending stays with the file.
    EXPECT_EQ(s.patched["alpha"], "earlyWindowControl = true");

    // A second trial launch writes neither file (both are replaced by rename when written).
    auto inode = [](const fs::path& p) {
        // A file replaced by rename gets another inode, so an equal number shows that no write
        // took place.
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_ino;
    };
    auto toml_ino = inode(f.toml), state_ino = inode(f.state);
    ASSERT_TRUE(f.apply("forge", "1.19.2"));
    EXPECT_EQ(inode(f.toml), toml_ino);
    EXPECT_EQ(inode(f.state), state_ino);

    f.mode(EarlyWindowMode::Off);
    auto back = f.apply("forge", "1.19.2");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "Заставка загрузки Forge возвращена, как было в сборке");
    EXPECT_EQ(read_text(f.toml), original);
    EXPECT_TRUE(read_early_window_state(f.state).patched.empty());
    // The restore removed the record, so a second launch finds nothing to undo and has no message.
    auto again = f.apply("forge", "1.19.2");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
}

TEST(EarlyWindowApply, NewLineGoesBeforeTheFirstSection) {
    Fixture f;
    // The key inside [s] belongs to that section and is not the top-level setting. A line added at
    // the end of the file would fall into the section too.
    write_text(f.toml, "a = 1\n[s]\nearlyWindowControl = true\n");
    f.mode(EarlyWindowMode::Kept);
    ASSERT_TRUE(f.apply());
    EXPECT_EQ(read_text(f.toml), "a = 1\nearlyWindowControl = false\n[s]\nearlyWindowControl = true\n");
    write_text(f.toml, "a = 1");
    State s = read_early_window_state(f.state);
    // Clearing the record makes the next apply treat the file as one it has not changed yet.
    s.patched.clear();
    ASSERT_TRUE(write_early_window_state(f.state, s));
    ASSERT_TRUE(f.apply());
    EXPECT_EQ(read_text(f.toml), "a = 1\nearlyWindowControl = false\n");
}

TEST(EarlyWindowApply, PlayerSetItBack) {
    Fixture f;
    write_text(f.toml, "earlyWindowControl = true\n");
    State s;
    // Failed takes the same way back as Off. The file already holds the original line, so its text
    // stays the same and only the record is dropped.
    s.mode = EarlyWindowMode::Failed;
    s.patched["alpha"] = std::string("earlyWindowControl = true");
    ASSERT_TRUE(write_early_window_state(f.state, s));
    auto r = f.apply("forge", "1.18.2");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Заставка загрузки Forge возвращена, как было в сборке");
    EXPECT_EQ(read_text(f.toml), "earlyWindowControl = true\n");
    EXPECT_TRUE(read_early_window_state(f.state).patched.empty());
}
