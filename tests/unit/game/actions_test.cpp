/*
 * Exercises the requests a running game sends to the launcher, from the raw body to the event and
 * the work left for after the game's exit. The first tests call the handler directly with a state
 * and a chosen time, so waits of minutes need no sleeping. The later ones go through the
 * application state: a game is registered, a request is queued, and the queue is taken when that
 * process ends. The recent replies, the queued action and the verify requests all live in one
 * shared state.
 */
#include "commands/game/actions.hpp"
#include "commands/game/file_verify.hpp"
#include "commands/game/state_records.hpp"
#include "support/quiet_desktop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/shared_state.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_home.hpp"

namespace corvesta::game {
namespace {

using namespace std::chrono_literals;

std::string body(std::string_view action, std::string_view id, std::optional<std::string> reason = {}) {
    json b = {{"action", action}, {"reqId", id}};
    if (reason) b["reason"] = *reason;
    return b.dump();
}

// One registered game with pid 10 and tag 5000, plus a fixed start time. Tests pass t0 with an
// offset as the request time, and override the pid check or the tag to play a wrong sender.
struct Registered {
    GameActionState st;
    Clock::time_point t0 = Clock::now();
    Registered(bool enabled = true) { st.registered_game = RegisteredGame{"alpha", 10, 5000, enabled}; }
    GameActionReply ask(std::string_view b, Clock::time_point at, bool pid_ok = true, uint16_t tag = 5000) {
        return handle_game_action(st, tag, b, pid_ok, at);
    }
};

TEST(GameAction, BadRequests) {
    Registered r;
    std::string big = body("memory", "0123456789ab");
    // The spaces go in before the closing brace, so the body stays valid JSON and its size alone
    // is the reason for the refusal.
    big.insert(big.size() - 1, std::string(1025 - big.size(), ' '));
    ASSERT_EQ(big.size(), 1025u);
    std::string fits = big;
    // Takes out one padding space, which leaves 1024 bytes, the largest size accepted.
    fits.erase(fits.size() - 2, 1);
    for (std::string b : {big, std::string("{}"), std::string("[1]"), body("Memory", "0123456789ab"),
                          body("memory", "0123456789AB"), body("memory", "0123456789a"),
                          std::string(R"({"action":"memory","reqId":12})")}) {
        auto rep = r.ask(b, r.t0);
        EXPECT_EQ(rep.status, 400) << b;
        EXPECT_EQ(rep.body, json::parse(R"({"code":"bad_request","ok":false,"v":1})"));
    }
    // Refused bodies leave no stored reply, so they cannot push out real ones.
    EXPECT_TRUE(r.st.recent_replies.empty());
    EXPECT_EQ(r.ask(fits, r.t0).status, 200);
}

TEST(GameAction, ImmediateDeferredAndRepeats) {
    Registered r;
    // A reason with capitals or a space does not fail the request; the event just carries null
    // instead, whereas "crash.loop" below is kept.
    auto m = r.ask(body("memory", "000000000001", "Low Heap"), r.t0);
    EXPECT_EQ(m.body, json::parse(R"({"ok":true,"then":"stay","v":1})"));
    ASSERT_TRUE(m.event);
    EXPECT_EQ(jsonx::compact(game_action_event_json(*m.event)),
              R"({"action":"memory","slug":"alpha","pid":10,"when":"now","reason":null})");
    // Immediate actions are spaced out: 2 seconds after the memory event a relogin raises no
    // event, at 5 seconds it does.
    EXPECT_FALSE(r.ask(body("relogin", "000000000002"), r.t0 + 2s).event);
    EXPECT_TRUE(r.ask(body("relogin", "000000000003"), r.t0 + 5s).event);

    // The same request id answers the stored reply again, with no second event.
    auto again = r.ask(body("memory", "000000000001"), r.t0 + 10s);
    EXPECT_EQ(again.body, m.body);
    EXPECT_FALSE(again.event);

    auto q = r.ask(body("restart", "000000000004", "crash.loop"), r.t0);
    ASSERT_TRUE(q.event);
    EXPECT_EQ(q.event->when, "queued");
    EXPECT_EQ(q.event->reason, "crash.loop");
    EXPECT_EQ(q.body["then"], "exit");
    // While a restart is queued, another kind of action is busy, and the same kind is acknowledged
    // without a second event. After 301 seconds the queued restart has expired, so the verify
    // takes its place.
    EXPECT_EQ(r.ask(body("verify", "000000000005"), r.t0 + 1s).body["code"], "busy");
    auto same = r.ask(body("restart", "000000000006"), r.t0 + 2s);
    EXPECT_EQ(same.body["ok"], true);
    EXPECT_FALSE(same.event);
    auto later = r.ask(body("verify", "000000000007"), r.t0 + 301s);
    ASSERT_TRUE(later.event);
    EXPECT_EQ(r.st.queued_action->action, GameAction::Verify);
}

// The game here is disabled throughout, yet a failed pid check or a tag of 5001 answers "stale":
// who is asking is settled before whether the feature is on.
TEST(GameAction, StaleBeforeDisabled) {
    Registered off(false);
    EXPECT_EQ(off.ask(body("memory", "00000000000a"), off.t0).body["code"], "disabled");
    EXPECT_EQ(off.ask(body("memory", "00000000000b"), off.t0, false).body["code"], "stale");
    EXPECT_EQ(off.ask(body("memory", "00000000000c"), off.t0, true, 5001).body["code"], "stale");
    GameActionState none;
    EXPECT_EQ(handle_game_action(none, 5000, body("memory", "00000000000d"), true, Clock::now()).body["code"],
              "stale");
    // Stored replies stay at 32, oldest first out.
    Registered r;
    // Ids 0 to 39 are stored in turn; with room for 32 the first eight fall out, which makes id 8
    // the oldest left.
    for (int i = 0; i < 40; ++i) r.ask(body("memory", fmt::format("{:012x}", i)), r.t0);
    EXPECT_EQ(r.st.recent_replies.size(), 32u);
    EXPECT_EQ(r.st.recent_replies.front().req_id, fmt::format("{:012x}", 8));
}

struct Ctx {
    test::TempHome home;
    AppState state;
    test::RecordingSink events;
    test::QuietDesktop desktop;
    // Declared last because members are initialised in declaration order and this one is built
    // from those above.
    CommandContext ctx{state, events, desktop};
};

TEST(GameAction, RegistrationAndAfterExit) {
    Ctx c;
    // Registration is accepted only while this pid matches the game being registered; the end of
    // the test shows the opposite case.
    c.state.get<RunningGame>().pid = 10;
    register_running_game({"Alpha", {"game_action"}, std::nullopt}, c.ctx, 10, std::nullopt, "tok");
    EXPECT_FALSE(c.state.get<GameActionState>().registered_game);  // no broker: nothing registered

    register_running_game({"Alpha", {"game_action"}, std::nullopt}, c.ctx, 10, 5000, "tok");
    auto& st = c.state.get<GameActionState>();
    {
        std::lock_guard lk(st.m);
        ASSERT_TRUE(st.registered_game);
        EXPECT_TRUE(st.registered_game->enabled);
        // Queued 299 seconds ago, one second inside the five minutes that a queued action stays
        // valid.
        auto rep = handle_game_action(st, 5000, body("verify", "0000000000aa"), true, Clock::now() - 299s);
        ASSERT_TRUE(rep.event);
    }
    // Asking for another pid returns nothing and leaves the action queued for pid 10.
    EXPECT_FALSE(take_queued_game_action(c.state, 11));
    auto taken = take_queued_game_action(c.state, 10);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->action, GameAction::Verify);
    {
        std::lock_guard lk(st.m);
        EXPECT_FALSE(st.registered_game);
        // Taking the verify action left a request for a file check under the game's slug, matched
        // without regard to case. It lapses after half an hour, here tested with 1801 seconds.
        EXPECT_TRUE(file_verify_requested(st, "ALPHA", Clock::now()));
        EXPECT_FALSE(file_verify_requested(st, "alpha", Clock::now() + 1801s));
        EXPECT_FALSE(file_verify_requested(st, "alpha", Clock::now()));  // the old entry went
    }

    // A registration for a game that has already ended is dropped.
    c.state.get<RunningGame>().pid = 0;
    register_running_game({"Alpha", {}, std::nullopt}, c.ctx, 10, 5000, "tok");
    EXPECT_FALSE(st.registered_game);

    notify_game_action(c.state, GameActionEvent{"restart", "alpha", 10, "after-exit", std::nullopt});
    auto ev = c.events.named("launcher://game-action");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["when"], "after-exit");
}

TEST(GameAction, QueuedActionOlderThanFiveMinutesIsDropped) {
    Ctx c;
    c.state.get<RunningGame>().pid = 10;
    register_running_game({"beta", {"game_action"}, std::nullopt}, c.ctx, 10, 1, "");
    auto& st = c.state.get<GameActionState>();
    {
        std::lock_guard lk(st.m);
        // One second past the limit, so the action is neither returned at exit nor turned into a
        // file check.
        handle_game_action(st, 1, body("verify", "0000000000bb"), true, Clock::now() - 301s);
    }
    EXPECT_FALSE(take_queued_game_action(c.state, 10));
    std::lock_guard lk(st.m);
    EXPECT_FALSE(file_verify_requested(st, "beta", Clock::now()));
}

}  // namespace
}  // namespace corvesta::game
