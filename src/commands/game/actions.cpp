/*
 * Decides what happens when the running game asks the launcher for an action.
 * `register_running_game` installs the listener and the broker hook, then resets the state for the
 * new launch. The hook calls `handle_game_action` under the state's mutex and hands any event back
 * as a callback, which leads through `notify_game_action` to `emit_game_action` with that mutex
 * free. Actions that wait for the exit stay in `queued_action` until `take_queued_game_action`
 * collects them.
 */
#include "commands/game/actions.hpp"

#include <atomic>

#include <fmt/format.h>

#include "commands/game/cover.hpp"
#include "commands/game/state_records.hpp"
#include "commands/session/broker.hpp"
#include "commands/session/state_records.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBody = 1024;
constexpr size_t kRecentReplies = 32;
constexpr auto kQueuedLife = 300s;

json bad_request() {
    return json{{"code", "bad_request"}, {"ok", false}, {"v", 1}};
}

json refused(std::string_view code) {
    return json{{"code", code}, {"ok", false}, {"v", 1}};
}

bool game_action_immediate(GameAction a);

// `then` is "stay" for memory and relogin and "exit" for the actions that wait until the game has
// ended.
json accepted(GameAction a) {
    return json{{"ok", true}, {"then", game_action_immediate(a) ? "stay" : "exit"}, {"v", 1}};
}

}  // namespace

bool within(Clock::time_point then, Clock::time_point now, Clock::duration life) {
    if (then > now) return true;
    return now - then <= life;
}

namespace {

bool valid_req_id(const std::string& s) {
    return s.size() == 12 && text::is_lower_hex(s);
}

bool valid_reason(const std::string& s) {
    if (s.empty() || s.size() > 48) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// Holds the last 32 replies: the 33rd pushes out the first, after which a repeat of that first id
// is decided afresh.
void remember(GameActionState& st, const std::string& req_id, const GameActionReply& r) {
    if (st.recent_replies.size() >= kRecentReplies) st.recent_replies.pop_front();
    st.recent_replies.push_back({req_id, r.body, r.status});
}

}  // namespace

std::string_view game_action_name(GameAction a) {
    switch (a) {
        case GameAction::Restart:
            return "restart";
        case GameAction::Memory:
            return "memory";
        case GameAction::Verify:
            return "verify";
        case GameAction::Update:
            return "update";
        case GameAction::Relogin:
            return "relogin";
    }
    return "restart";
}

namespace {

// Compares against `game_action_name`, so each spelling is kept in one place. A new action must be
// added to this list as well as to that switch, or its name is refused as a bad request.
std::optional<GameAction> game_action_from_name(std::string_view n) {
    for (auto a : {GameAction::Restart, GameAction::Memory, GameAction::Verify, GameAction::Update,
                   GameAction::Relogin})
        if (game_action_name(a) == n) return a;
    return std::nullopt;
}

// Memory and relogin are answered at once; the others wait for the game's exit.
bool game_action_immediate(GameAction a) {
    return a == GameAction::Memory || a == GameAction::Relogin;
}

}  // namespace

ojson game_action_event_json(const GameActionEvent& e) {
    return ojson{{"action", e.action},
                 {"slug", e.slug},
                 {"pid", e.pid},
                 {"when", e.when},
                 {"reason", e.reason ? ojson(*e.reason) : ojson(nullptr)}};
}

GameActionReply handle_game_action(GameActionState& st, uint16_t broker_tag, std::string_view body,
                                   bool pid_matches, Clock::time_point now) {
    // Malformed requests share this reply and are not remembered. Refusals such as "stale" or
    // "busy" are well-formed answers and keep the default status 200.
    GameActionReply bad{bad_request(), 400, std::nullopt};
    if (body.size() > kMaxBody) return bad;
    auto doc = jsonx::parse_strict(body);
    // If the lenient parse fails too, the document becomes null and the object check below refuses
    // it.
    if (!doc) doc = jsonx::parse_lenient(body).value_or(json());
    if (!doc->is_object() || doc->empty()) return bad;
    auto act = doc->find("action");
    if (act == doc->end() || !act->is_string()) return bad;
    auto action = game_action_from_name(act->get<std::string>());
    if (!action) return bad;
    auto rid = doc->find("reqId");
    if (rid == doc->end() || !rid->is_string() || !valid_req_id(rid->get<std::string>())) return bad;
    std::string req_id = rid->get<std::string>();
    // The reason is optional: one of the wrong type, length or characters is dropped and the
    // request goes on without it.
    std::optional<std::string> reason;
    if (auto rs = doc->find("reason");
        rs != doc->end() && rs->is_string() && valid_reason(rs->get<std::string>()))
        reason = rs->get<std::string>();

    // A repeated id gets its first answer again and no event, so a resent request does not act
    // twice. Only the id is compared, not the action.
    for (const auto& c : st.recent_replies)
        if (c.req_id == req_id) return {c.body, c.status, std::nullopt};

    GameActionReply reply;
    // The request must come from the registered launch: same pid and same tag. This is tested
    // first because `enabled` belongs to the registration and means nothing without one.
    if (!st.registered_game || !pid_matches || st.registered_game->launch_tag != broker_tag) {
        reply.body = refused("stale");
    } else if (!st.registered_game->enabled) {
        reply.body = refused("disabled");
    } else {
        const auto& g = *st.registered_game;
        auto event = [&](std::string when) {
            return GameActionEvent{std::string(game_action_name(*action)), g.slug, g.pid, std::move(when),
                                   reason};
        };
        if (game_action_immediate(*action)) {
            reply.body = accepted(*action);
            // Within 3 s of the last event the request is still accepted but raises none. The time
            // is not renewed by such requests: after an event at 0 s, one at 2 s is silent and one
            // at 3 s raises an event. Memory and relogin share this limit.
            if (!(st.last_immediate_at &&
                  (now < *st.last_immediate_at || now - *st.last_immediate_at < 3s))) {
                st.last_immediate_at = now;
                reply.event = event("now");
            }
        } else if (st.queued_action && within(st.queued_action->queued_at, now, kQueuedLife)) {
            // Asking again for the queued action is accepted without a new event and without
            // extending its 300 s. A different action is refused until the queued one has expired,
            // when it is simply replaced.
            if (st.queued_action->action == *action)
                reply.body = accepted(*action);
            else
                reply.body = refused("busy");
        } else {
            st.queued_action = QueuedAction{*action, reason, now};
            reply.body = accepted(*action);
            reply.event = event("queued");
        }
    }
    // Refusals are remembered too, so a retry after "busy" needs a new id to be judged again.
    remember(st, req_id, reply);
    return reply;
}

void notify_game_action(AppState& state, const GameActionEvent& e) {
    auto& slot = state.get<GameActionListener>();
    std::shared_ptr<std::function<void(const GameActionEvent&)>> fn;
    {
        std::lock_guard lk(slot.m);
        // Copying the shared pointer lets the function run without the mutex and keeps it alive if
        // a new registration replaces the slot meanwhile.
        fn = slot.fn;
    }
    if (fn && *fn) (*fn)(e);
}

void emit_game_action(const CommandContext& app, const GameActionEvent& e) {
    // A queued action leaves the window alone, as the game has yet to exit. Otherwise the cover is
    // released before the window is shown; a failure there is only logged, so the window and the
    // event still follow.
    if (e.when != "queued") {
        if (cover_active(app.state))
            if (auto st = release_cover(app); !st)
                log_both(fmt::format("[game-action] окно не вернулось к обычному: {}", st.error()));
        app.desktop.show_main_window();
    }
    app.events.emit("launcher://game-action", game_action_event_json(e));
}

void register_running_game(const RunningBuild& build, const CommandContext& app, uint32_t pid,
                           std::optional<uint16_t> launch_tag, const std::string& current_token) {
    // The hook outlives this call, so it captures a pointer to the AppState, which must live as
    // long as the hook does.
    AppState* state = &app.state;
    {
        auto& slot = app.state.get<GameActionListener>();
        auto fn = std::make_shared<std::function<void(const GameActionEvent&)>>(
            [app](const GameActionEvent& e) { emit_game_action(app, e); });
        std::lock_guard lk(slot.m);
        slot.fn = std::move(fn);
    }
    app.state.get<session::GameActionHook>().set_handler([state](const session::GameActionRequest& r) {
        session::GameActionDecision d;
        std::optional<GameActionEvent> ev;
        {
            auto& st = state->get<GameActionState>();
            std::lock_guard lk(st.m);
            // The registration must still match the pid in `RunningGame`; once that has changed,
            // requests are answered "stale".
            bool pid_matches = st.registered_game &&
                               uint32_t(state->get<RunningGame>().pid.load()) == st.registered_game->pid;
            auto reply = handle_game_action(st, r.launch_tag, r.body, pid_matches, r.now);
            d.status = reply.status;
            d.answer = std::move(reply.body);
            ev = std::move(reply.event);
        }
        // The event is only packed here, with its own copy in the callback. Calling it inside the
        // block above would run the window work under the state's mutex.
        if (ev)
            d.accepted = session::GameActionDecision::Accepted{
                ev->action, ev->when, ev->reason, [state, e = *ev] { notify_game_action(*state, e); }};
        return d;
    });
    bool enabled = build.launcher_features.contains("game_action");
    {
        auto& st = app.state.get<GameActionState>();
        std::lock_guard lk(st.m);
        // Nothing of the previous launch may reach this one: an old queued action would run after
        // the wrong game, and an old id would return an old reply. `file_verify_requests` is kept.
        st.queued_action.reset();
        st.last_immediate_at.reset();
        st.recent_replies.clear();
        if (launch_tag)
            st.registered_game = RegisteredGame{build.slug, pid, *launch_tag, enabled};
        else
            st.registered_game.reset();
        // The game may already have ended or been replaced by now, so a registration whose pid is
        // no longer the running one is withdrawn at once.
        if (uint32_t(app.state.get<RunningGame>().pid.load()) != pid) st.registered_game.reset();
    }
    if (build.b1_report)
        menu_engine::report_b1_health(app.state, build.slug, *build.b1_report, current_token);
}

std::optional<TakenAction> take_queued_game_action(AppState& state, uint32_t pid) {
    auto& st = state.get<GameActionState>();
    std::lock_guard lk(st.m);
    auto now = Clock::now();
    // A different pid leaves everything in place, so a late exit report does not consume the
    // registration of a newer game.
    if (!st.registered_game || st.registered_game->pid != pid) return std::nullopt;
    RegisteredGame g = *std::exchange(st.registered_game, std::nullopt);
    // The queue is emptied even when the action is too old: one queued 301 s ago is dropped, not
    // kept for later. A second call for the same pid finds no registration and returns nothing.
    auto queued = std::exchange(st.queued_action, std::nullopt);
    if (!queued || !within(queued->queued_at, now, kQueuedLife)) return std::nullopt;
    // Verify also leaves a timestamp under the lower-case slug, so lookups must lower the slug the
    // same way.
    if (queued->action == GameAction::Verify) st.file_verify_requests[text::ascii_lower(g.slug)] = now;
    return TakenAction{g.slug, queued->action, queued->reason};
}

}  // namespace corvesta::game
