// Game actions the running game asks for through the session broker, the queued action taken
// after the game's exit and the "launcher://game-action" listener; any thread.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands/menu_engine/health.hpp"
#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/runtime.hpp"

namespace corvesta::game {

using Clock = runtime::Clock;

enum class GameAction { Restart, Memory, Verify, Update, Relogin };
std::string_view game_action_name(GameAction a);

// "at most `life`": below it, or exactly it; a time later than now counts as fresh.
bool within(Clock::time_point then, Clock::time_point now, Clock::duration life);

struct RegisteredGame {
    std::string slug;
    uint32_t pid = 0;
    uint16_t launch_tag = 0;
    bool enabled = false;
};

struct QueuedAction {
    GameAction action;
    std::optional<std::string> reason;
    Clock::time_point queued_at;
};

struct CachedReply {
    std::string req_id;
    json body;
    int status = 200;
};

// AppState record behind one mutex.
struct GameActionState {
    std::mutex m;
    std::optional<RegisteredGame> registered_game;
    std::optional<QueuedAction> queued_action;
    std::optional<Clock::time_point> last_immediate_at;
    std::deque<CachedReply> recent_replies;
    std::map<std::string, Clock::time_point> file_verify_requests;
};

struct GameActionEvent {
    std::string action;
    std::string slug;
    uint32_t pid = 0;
    std::string when;  // "now", "queued", "after-exit"
    std::optional<std::string> reason;
};
ojson game_action_event_json(const GameActionEvent& e);

struct GameActionReply {
    json body;
    int status = 200;
    std::optional<GameActionEvent> event;
};

// Decides one "POST /game/action"; the caller holds st.m.
GameActionReply handle_game_action(GameActionState& st, uint16_t broker_tag, std::string_view body,
                                   bool pid_matches, Clock::time_point now);

// The listener slot (AppState record) and its call outside every lock.
struct GameActionListener {
    std::mutex m;
    std::shared_ptr<std::function<void(const GameActionEvent&)>> fn;
};
void notify_game_action(AppState& state, const GameActionEvent& e);
// The listener: window forward (unless queued), then "launcher://game-action".
void emit_game_action(const CommandContext& app, const GameActionEvent& e);

// What the launch knows of the build when its game has started.
struct RunningBuild {
    std::string slug;
    std::set<std::string> launcher_features;
    std::optional<menu_engine::B1HealthReport> b1_report;
};

// Registers the started game for its game actions (only with a session broker) and starts the
// new-menu health report when the launch made one.
void register_running_game(const RunningBuild& build, const CommandContext& app, uint32_t pid,
                           std::optional<uint16_t> launch_tag, const std::string& current_token);

struct TakenAction {
    std::string slug;
    GameAction action;
    std::optional<std::string> reason;
};
// After the exit of `pid`: its registration and queued action (at most 300 s old) are taken.
std::optional<TakenAction> take_queued_game_action(AppState& state, uint32_t pid);

}  // namespace corvesta::game
