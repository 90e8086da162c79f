/*
 * Exercises the loading cover, which turns the launcher's main window into a full-screen,
 * always-on-top window while a game loads and later puts it back. A fake window records each
 * operation, so the tests check the order of steps as well as the final geometry. Covering needs a
 * running game that is not yet ready; it saves the geometry, changes the window and checks the
 * game again. Releasing replays the saved state. Failures and hooks injected into single
 * operations reach the paths where a step breaks, the game ends or two covers overlap.
 */
#include "commands/game/cover.hpp"
#include "support/quiet_desktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "commands/game/actions.hpp"
#include "commands/game/run_state.hpp"
#include "core/shared_state.hpp"
#include "support/recording_sink.hpp"

namespace corvesta::game {
namespace {

using namespace std::chrono_literals;

// A headless main window: keeps its geometry, records every operation in order, fails the
// operations it is told to, and runs a hook inside one of them.
class FakeWindow : public test::QuietDesktop {
  public:
    std::vector<std::string> ops;
    // Keyed by the first word of an operation, so "fullscreen" fails both entering and leaving the
    // full screen.
    std::map<std::string, std::string> failing;  // operation -> error text
    // Keyed by the full recorded text with its arguments, such as "on_top true", so a hook can
    // pick one direction of a switch.
    std::map<std::string, std::function<void()>> hooks;
    bool window = true;
    WindowPoint position{300, 200};
    WindowSize size{1280, 800};
    bool maximized = false, on_top = false, fullscreen = false, minimized = false;
    // An empty value plays a monitor that cannot be determined.
    std::optional<WindowPoint> primary = WindowPoint{0, 0};
    std::optional<WindowPoint> current = WindowPoint{0, 0};
    // What the full screen does to the geometry, as a window manager would.
    WindowSize screen{1920, 1080};

    bool has_main_window() override { return window; }
    Status window_show() override {
        return op("show", [] {});
    }
    Status window_hide() override {
        return op("hide", [] {});
    }
    Status window_minimize() override {
        return op("minimize", [this] { minimized = true; });
    }
    // Not recorded, and neither are the two monitor queries below, so the expected operation lists
    // never mention them.
    Result<bool> window_is_minimized() override { return minimized; }
    Status window_unminimize() override {
        return op("unminimize", [this] { minimized = false; });
    }
    Status window_focus() override {
        return op("focus", [] {});
    }
    // Reads go through the same path as changes, with nothing to change, so they show up in the
    // order of steps and can be made to fail.
    Result<WindowPoint> window_outer_position() override {
        if (auto st = op("read_position", [] {}); !st) return fail(st.error());
        return position;
    }
    Result<WindowSize> window_inner_size() override {
        if (auto st = op("read_size", [] {}); !st) return fail(st.error());
        return size;
    }
    Result<bool> window_is_maximized() override {
        if (auto st = op("read_maximized", [] {}); !st) return fail(st.error());
        return maximized;
    }
    Result<bool> window_is_always_on_top() override {
        if (auto st = op("read_on_top", [] {}); !st) return fail(st.error());
        return on_top;
    }
    Result<std::optional<WindowPoint>> primary_monitor_position() override { return primary; }
    Result<std::optional<WindowPoint>> current_monitor_position() override { return current; }
    Status window_maximize() override {
        return op("maximize", [this] { maximized = true; });
    }
    Status window_unmaximize() override {
        return op("unmaximize", [this] { maximized = false; });
    }
    Status window_set_always_on_top(bool on) override {
        return op(fmt::format("on_top {}", on), [this, on] { on_top = on; });
    }
    Status window_set_fullscreen(bool on) override {
        return op(fmt::format("fullscreen {}", on), [this, on] {
            fullscreen = on;
            // Entering overwrites the geometry and leaving does not bring it back. A test that
            // finds the old values again therefore proves that the cover restored them itself.
            if (on) position = {0, 0}, size = screen;
        });
    }
    Status window_set_inner_size(WindowSize s) override {
        return op(fmt::format("size {}x{}", s.width, s.height), [this, s] { size = s; });
    }
    Status window_set_outer_position(WindowPoint p) override {
        return op(fmt::format("move {},{}", p.x, p.y), [this, p] { position = p; });
    }

  private:
    // Common path of the recorded operations: note the name, run its hook, then either fail or
    // apply the change. A failed operation is thus still listed in ops but leaves the window's
    // state as it was.
    template <class F>
    Status op(const std::string& name, F&& change) {
        {
            // Held just for the append. The hook runs without it, so a second thread can record
            // its operations while the first one is still inside a hook.
            std::lock_guard lk(m_);
            ops.push_back(name);
        }
        if (auto h = hooks.find(name); h != hooks.end()) {
            auto hook = h->second;  // the hook may remove itself
            hook();
        }
        // Cuts the arguments off: "size 1280x800" is looked up as "size".
        std::string key = name.substr(0, name.find(' '));
        if (auto f = failing.find(key); f != failing.end()) return fail(f->second);
        change();
        return {};
    }
    std::mutex m_;
};

// A fresh application state with a fake window and the commands under test. Each case builds its
// own, since a cover or a running game left over would change the next answer.
struct World {
    AppState state;
    test::RecordingSink events;
    FakeWindow window;
    CommandContext ctx{state, events, window};

    // A game that runs and still loads.
    std::shared_ptr<GameMonitor> run_game(uint32_t pid = 4242) {
        auto m = std::make_shared<GameMonitor>(ctx, pid, Clock::now());
        put_game_monitor(state, m);
        // The monitor alone is not enough: the cover also compares its pid with the running
        // game's, and a mismatch counts as not running.
        state.get<RunningGame>().pid = int32_t(pid);
        return m;
    }
    Result<json> cover(bool on) { return l31_cover(Args(json{{"on", on}}, "l31_cover"), ctx); }
    Result<json> release() { return l31_release(Args(json::object(), "l31_release"), ctx); }
    // Hands over the recorded operations and empties the list, so the next check sees just what
    // happened since.
    std::vector<std::string> take_ops() { return std::exchange(window.ops, {}); }
};

json answer(bool covered, json reason) {
    return json{{"covered", covered}, {"reason", reason}};
}

TEST(LoadingCover, RefusedWithoutALoadingGameAndTheWindowIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(World&)> setup;
        const char* reason;
    } cases[] = {
        {"no game", [](World&) {}, "not-running"},
        {"game ended", [](World& w) { w.run_game()->stop = true; }, "not-running"},
        {"another pid runs",
         [](World& w) {
             w.run_game();
             w.state.get<RunningGame>().pid = 7;
         },
         "not-running"},
        {"ready", [](World& w) { w.run_game()->ready = true; }, "ready"},
        {"game in full screen", [](World& w) { w.run_game()->fullscreen = true; }, "fullscreen"},
    };
    for (const auto& c : cases) {
        World w;
        c.setup(w);
        EXPECT_EQ(w.cover(true), answer(false, c.reason)) << c.what;
        // A refusal must come before the window is touched; even reading its geometry would leave
        // an entry here.
        EXPECT_TRUE(w.window.ops.empty()) << c.what;
        EXPECT_FALSE(cover_active(w.state)) << c.what;
    }
    World w;
    // A missing argument is an error of the command, unlike the refusals above, which are
    // successful answers with a reason.
    EXPECT_EQ(l31_cover(Args(json::object(), "l31_cover"), w.ctx).error(),
              "command l31_cover missing required key on");
    EXPECT_EQ(game_window_visible(Args(json::object(), "game_window_visible"), w.ctx), json(false));
}

TEST(LoadingCover, MaximisedWindowOnASecondMonitorCoversAndComesBack) {
    World w;
    w.run_game();
    w.window.maximized = true;
    w.window.on_top = false;
    // The primary monitor stays at 0,0, so the window counts as being on another one and has to be
    // moved first.
    w.window.current = WindowPoint{1920, 0};
    EXPECT_EQ(w.cover(true), answer(true, nullptr));
    EXPECT_TRUE(cover_active(w.state));
    // The four reads come first, since every later step alters what they report. The window leaves
    // the maximised state before it is moved, and is moved before it goes full screen, so the
    // cover opens on the primary monitor.
    EXPECT_EQ(w.take_ops(),
              (std::vector<std::string>{"read_position", "read_size", "read_maximized", "read_on_top",
                                        "unminimize", "show", "unmaximize", "move 40,40", "fullscreen true",
                                        "on_top true", "focus"}));
    // A second cover finds it up and saves nothing.
    EXPECT_EQ(w.cover(true), answer(true, nullptr));
    EXPECT_TRUE(w.take_ops().empty());

    EXPECT_EQ(w.release(), json(nullptr));
    EXPECT_FALSE(cover_active(w.state));
    // The extra states go first, then size and position, and maximising comes last so that the
    // normal geometry is in place beneath it. The final three steps belong to the release command,
    // which shows the window after the restore.
    EXPECT_EQ(w.take_ops(),
              (std::vector<std::string>{"on_top false", "fullscreen false", "size 1280x800", "move 300,200",
                                        "maximize", "unminimize", "show", "focus"}));
    // The position saved before the move to 40,40, not the one the cover used.
    EXPECT_EQ(w.window.position, (WindowPoint{300, 200}));
    EXPECT_EQ(w.window.size, (WindowSize{1280, 800}));
    EXPECT_TRUE(w.window.maximized);

    // Without a cover, the release leaves the window's geometry alone.
    EXPECT_TRUE(release_cover(w.ctx));
    EXPECT_TRUE(w.take_ops().empty());
}

TEST(LoadingCover, MonitorRuleMovesOnlyOffThePrimaryMonitor) {
    struct Case {
        std::optional<WindowPoint> primary, current;
        bool moved;
    } cases[] = {
        {WindowPoint{0, 0}, WindowPoint{0, 0}, false},
        {WindowPoint{0, 0}, WindowPoint{-1280, 0}, true},
        {WindowPoint{0, 0}, std::nullopt, true},
        {std::nullopt, WindowPoint{1920, 0}, false},
    };
    // An unknown current monitor counts as off the primary one and causes a move, but without a
    // known primary there is nowhere to move to, so the window stays.
    for (const auto& c : cases) {
        World w;
        w.run_game();
        w.window.primary = c.primary;
        w.window.current = c.current;
        ASSERT_EQ(w.cover(true), answer(true, nullptr));
        auto ops = w.take_ops();
        bool moved = std::find(ops.begin(), ops.end(), "move 40,40") != ops.end();
        EXPECT_EQ(moved, c.moved) << (c.current ? c.current->x : -1);
    }
}

TEST(LoadingCover, AWindowFailureTakesTheCoverDownAgain) {
    // The failures hit different stages: before anything has changed, while showing, and after the
    // window is already full screen. Each ends as an uncovered answer with the reason "window",
    // not as a command error.
    for (const char* failing : {"read_position", "show", "fullscreen", "on_top"}) {
        World w;
        w.run_game();
        // For "fullscreen" and "on_top" the same entry also breaks the way back, and the cover
        // still must not stay marked as active.
        w.window.failing[failing] = "сбой окна";
        EXPECT_EQ(w.cover(true), answer(false, "window")) << failing;
        EXPECT_FALSE(cover_active(w.state)) << failing;
    }
    // Failed reads of the maximised and on-top states count as false; unminimise and focus
    // failures are ignored.
    World w;
    w.run_game();
    w.window.failing = {{"read_maximized", "x"}, {"read_on_top", "x"}, {"unminimize", "x"}, {"focus", "x"}};
    EXPECT_EQ(w.cover(true), answer(true, nullptr));
    w.take_ops();
    // The injected failures would hit the restore as well, so they are lifted before the release.
    w.window.failing.clear();
    ASSERT_TRUE(release_cover(w.ctx));
    auto ops = w.take_ops();
    EXPECT_EQ(ops.front(), "on_top false");
    // The window was never read as maximised, so the restore must not maximise it.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "maximize"), 0);
}

TEST(LoadingCover, GameExitDuringCoveringRestoresTheWindow) {
    World w;
    w.run_game();
    // Ends the game in the middle of the last state change, long after the first check passed.
    // Only a second check at the end of covering can notice it; otherwise the cover would stay up
    // with no game behind it.
    w.window.hooks["on_top true"] = [&] { w.state.get<RunningGame>().pid = 0; };
    EXPECT_EQ(w.cover(true), answer(false, "not-running"));
    EXPECT_FALSE(cover_active(w.state));
    EXPECT_EQ(w.window.size, (WindowSize{1280, 800}));
    EXPECT_EQ(w.window.position, (WindowPoint{300, 200}));
    EXPECT_FALSE(w.window.fullscreen);
}

TEST(LoadingCover, RestoreTriesEveryStepAndNamesTheFirstFailure) {
    World w;
    w.run_game();
    ASSERT_EQ(w.cover(true), answer(true, nullptr));
    w.take_ops();
    // Two steps fail, an early and a late one. The error names just the first, and the size and
    // move still run after it.
    w.window.failing = {{"fullscreen", "нет полноэкранного режима"}, {"move", "не двигается"}};
    auto st = release_cover(w.ctx);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "окно вернулось не полностью: нет полноэкранного режима");
    EXPECT_EQ(w.take_ops(), (std::vector<std::string>{"on_top false", "fullscreen false", "size 1280x800",
                                                      "move 300,200"}));
    // The cover counts as down all the same.
    EXPECT_FALSE(cover_active(w.state));
}

TEST(LoadingCover, ReleaseCommandsAndTheirRefusals) {
    {
        // Off: released, then taken off screen; without a tray the minimise must stick.
        World w;
        w.run_game();
        ASSERT_EQ(w.cover(true), answer(true, nullptr));
        w.take_ops();
        EXPECT_EQ(w.cover(false), answer(false, nullptr));
        auto ops = w.take_ops();
        // The last step leaves the window minimised, so the restore must be finished by then.
        EXPECT_EQ(ops.back(), "minimize");
        EXPECT_FALSE(cover_active(w.state));
    }
    {
        // A failed release and a failed hide: the hide's text wins.
        World w;
        w.run_game();
        ASSERT_EQ(w.cover(true), answer(true, nullptr));
        // The size fails during the restore and the minimise after it, so both errors exist when
        // the command picks one.
        w.window.failing = {{"size", "размер"}, {"minimize", "не сворачивается"}};
        EXPECT_EQ(w.cover(false).error(), "не удалось свернуть окно: не сворачивается");
    }
    {
        World w;
        w.run_game();
        ASSERT_EQ(w.cover(true), answer(true, nullptr));
        // With the hide working, the error of the restore is the one returned and is not lost.
        w.window.failing = {{"size", "размер"}};
        EXPECT_EQ(w.cover(false).error(), "окно вернулось не полностью: размер");
    }
    {
        World w;
        // No cover is up, yet the release command still shows the window and reports that step's
        // failure.
        w.window.failing = {{"show", "не показывается"}};
        EXPECT_EQ(w.release().error(), "не удалось показать окно: не показывается");
        // The show failure is still set, so the different text proves that the window's existence
        // is checked first.
        w.window.window = false;
        EXPECT_EQ(w.release().error(), "главное окно не найдено");
        w.run_game();
        // A missing window is an error even with a loading game, not a refusal with a reason.
        EXPECT_EQ(w.cover(true).error(), "главное окно не найдено");
    }
}

TEST(LoadingCover, OverlappingCoversSaveTheGeometryOnce) {
    World w;
    w.run_game();
    // Written by the second thread and read after its join, so it needs no lock.
    std::optional<Result<json>> second;
    std::thread other;
    // While the first cover reads the geometry, a second one starts; it must wait and then find
    // the cover up instead of saving the covered window's geometry.
    w.window.hooks["read_position"] = [&] {
        // Must go before the thread starts: the second cover could otherwise run this hook too,
        // and the map is read without a lock.
        w.window.hooks.erase("read_position");
        other = std::thread([&] { second = w.cover(true); });
        // Gives the second cover time to arrive while the first is still reading, which is the
        // overlap being tested.
        std::this_thread::sleep_for(200ms);
    };
    EXPECT_EQ(w.cover(true), answer(true, nullptr));
    other.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, answer(true, nullptr));
    auto ops = w.take_ops();
    // A second read after the full screen would have saved 0,0 and 1920x1080, and the release
    // would then restore the covered geometry.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "read_position"), 1);
    ASSERT_TRUE(release_cover(w.ctx));
    EXPECT_EQ(w.window.size, (WindowSize{1280, 800}));
    EXPECT_EQ(w.window.position, (WindowPoint{300, 200}));
}

TEST(LoadingCover, AGameActionThatShowsTheWindowEndsTheCover) {
    World w;
    w.run_game();
    ASSERT_EQ(w.cover(true), answer(true, nullptr));
    w.take_ops();
    // A queued action waits for the game's exit and leaves the cover up; one with "now" needs the
    // launcher visible and takes it down. Both are still sent as events.
    emit_game_action(w.ctx, GameActionEvent{"restart", "alpha", 4242, "queued", std::nullopt});
    EXPECT_TRUE(cover_active(w.state));
    emit_game_action(w.ctx, GameActionEvent{"memory", "alpha", 4242, "now", std::nullopt});
    EXPECT_FALSE(cover_active(w.state));
    EXPECT_EQ(w.window.size, (WindowSize{1280, 800}));
    EXPECT_EQ(w.events.named("launcher://game-action").size(), 2u);
}

}  // namespace
}  // namespace corvesta::game
