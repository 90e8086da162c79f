#include "commands/game/actions.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "commands/game/cover.hpp"
#include "commands/game/crash_log_analysis.hpp"
#include "commands/game/state_records.hpp"
#include "commands/session/broker.hpp"
#include "commands/session/state_records.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxBody = 1024;
constexpr size_t kRecentReplies = 32;
constexpr auto kQueuedLife = 300s;
constexpr auto kVerifyLife = 1800s;

json bad_request() {
    return json{{"code", "bad_request"}, {"ok", false}, {"v", 1}};
}

json refused(std::string_view code) {
    return json{{"code", code}, {"ok", false}, {"v", 1}};
}

json accepted(GameAction a) {
    return json{{"ok", true}, {"then", game_action_immediate(a) ? "stay" : "exit"}, {"v", 1}};
}

// "at most `life`": below it, or exactly it; a time later than now counts as fresh.
bool within(Clock::time_point then, Clock::time_point now, Clock::duration life) {
    if (then > now) return true;
    return now - then <= life;
}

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

void remember(GameActionState& st, const std::string& req_id, const GameActionReply& r) {
    if (st.recent_replies.size() >= kRecentReplies) st.recent_replies.pop_front();
    st.recent_replies.push_back({req_id, r.body, r.status});
}

bool hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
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

std::optional<GameAction> game_action_from_name(std::string_view n) {
    for (auto a : {GameAction::Restart, GameAction::Memory, GameAction::Verify, GameAction::Update,
                   GameAction::Relogin})
        if (game_action_name(a) == n) return a;
    return std::nullopt;
}

bool game_action_immediate(GameAction a) {
    return a == GameAction::Memory || a == GameAction::Relogin;
}

ojson game_action_event_json(const GameActionEvent& e) {
    return ojson{{"action", e.action},
                 {"slug", e.slug},
                 {"pid", e.pid},
                 {"when", e.when},
                 {"reason", e.reason ? ojson(*e.reason) : ojson(nullptr)}};
}

GameActionReply handle_game_action(GameActionState& st, uint16_t broker_tag, std::string_view body,
                                   bool pid_matches, Clock::time_point now) {
    GameActionReply bad{bad_request(), 400, std::nullopt};
    if (body.size() > kMaxBody) return bad;
    auto doc = jsonx::parse_strict(body);
    if (!doc) doc = jsonx::parse_lenient(body).value_or(json());
    if (!doc->is_object() || doc->empty()) return bad;
    auto act = doc->find("action");
    if (act == doc->end() || !act->is_string()) return bad;
    auto action = game_action_from_name(act->get<std::string>());
    if (!action) return bad;
    auto rid = doc->find("reqId");
    if (rid == doc->end() || !rid->is_string() || !valid_req_id(rid->get<std::string>())) return bad;
    std::string req_id = rid->get<std::string>();
    std::optional<std::string> reason;
    if (auto rs = doc->find("reason");
        rs != doc->end() && rs->is_string() && valid_reason(rs->get<std::string>()))
        reason = rs->get<std::string>();

    for (const auto& c : st.recent_replies)
        if (c.req_id == req_id) return {c.body, c.status, std::nullopt};

    GameActionReply reply;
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
            if (!(st.last_immediate_at &&
                  (now < *st.last_immediate_at || now - *st.last_immediate_at < 3s))) {
                st.last_immediate_at = now;
                reply.event = event("now");
            }
        } else if (st.queued_action && within(st.queued_action->queued_at, now, kQueuedLife)) {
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
    remember(st, req_id, reply);
    return reply;
}

void notify_game_action(AppState& state, const GameActionEvent& e) {
    auto& slot = state.get<GameActionListener>();
    std::shared_ptr<std::function<void(const GameActionEvent&)>> fn;
    {
        std::lock_guard lk(slot.m);
        fn = slot.fn;
    }
    if (fn && *fn) (*fn)(e);
}

void emit_game_action(const CommandContext& app, const GameActionEvent& e) {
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
            bool pid_matches = st.registered_game &&
                               uint32_t(state->get<RunningGame>().pid.load()) == st.registered_game->pid;
            auto reply = handle_game_action(st, r.launch_tag, r.body, pid_matches, r.now);
            d.status = reply.status;
            d.answer = std::move(reply.body);
            ev = std::move(reply.event);
        }
        if (ev)
            d.accepted = session::GameActionDecision::Accepted{
                ev->action, ev->when, ev->reason, [state, e = *ev] { notify_game_action(*state, e); }};
        return d;
    });
    bool enabled = build.launcher_features.contains("game_action");
    {
        auto& st = app.state.get<GameActionState>();
        std::lock_guard lk(st.m);
        st.queued_action.reset();
        st.last_immediate_at.reset();
        st.recent_replies.clear();
        if (launch_tag)
            st.registered_game = RegisteredGame{build.slug, pid, *launch_tag, enabled};
        else
            st.registered_game.reset();
        if (uint32_t(app.state.get<RunningGame>().pid.load()) != pid) st.registered_game.reset();
    }
    if (build.b1_report)
        menu_engine::report_b1_health(app.state, build.slug, *build.b1_report, current_token);
}

std::optional<TakenAction> take_queued_game_action(AppState& state, uint32_t pid) {
    auto& st = state.get<GameActionState>();
    std::lock_guard lk(st.m);
    auto now = Clock::now();
    if (!st.registered_game || st.registered_game->pid != pid) return std::nullopt;
    RegisteredGame g = *std::exchange(st.registered_game, std::nullopt);
    auto queued = std::exchange(st.queued_action, std::nullopt);
    if (!queued || !within(queued->queued_at, now, kQueuedLife)) return std::nullopt;
    if (queued->action == GameAction::Verify) st.file_verify_requests[text::ascii_lower(g.slug)] = now;
    return TakenAction{g.slug, queued->action, queued->reason};
}

bool file_verify_requested(GameActionState& st, std::string_view slug, Clock::time_point now) {
    auto it = st.file_verify_requests.find(text::ascii_lower(slug));
    if (it == st.file_verify_requests.end()) return false;
    if (within(it->second, now, kVerifyLife)) return true;
    st.file_verify_requests.erase(it);
    return false;
}

void clear_file_verify_request(GameActionState& st, std::string_view slug) {
    st.file_verify_requests.erase(text::ascii_lower(slug));
}

Result<json> request_file_verify(const Args& a, CommandContext& ctx) {
    std::string slug = CV_TRY(a.text("slug"));
    CV_TRY_VOID(game::check_build_name(slug));
    auto& st = ctx.state.get<GameActionState>();
    std::lock_guard lk(st.m);
    st.file_verify_requests[text::ascii_lower(slug)] = Clock::now();
    return json(nullptr);
}

Result<std::string> sha256_file_hex(const fs::path& p) {
    auto digest = crypto::sha256_file(p);
    if (!digest) return fail(std::move(digest.error().text));
    return std::move(*digest);
}

VerifySummary verify_game_files(const fs::path& instance_root, const fs::path& blob_dir,
                                const std::vector<install::FileEntry>& files) {
    VerifySummary sum;
    struct Check {
        fs::path path;
        std::string want;
        Result<std::string> digest;
    };
    std::vector<Check> checks;
    for (const auto& f : files) {
        if (f.seed.value_or(false)) continue;
        if (f.player_keys && !f.player_keys->empty()) continue;
        std::string path = f.path;
        for (auto& c : path)
            if (c == '\\') c = '/';
        std::string lower = text::ascii_lower(path);
        if (!(lower.starts_with("mods/") || lower.starts_with("coremods/") ||
              lower.starts_with("libraries/")))
            continue;
        if (!(lower.ends_with(".jar") || lower.ends_with(".zip"))) continue;
        if (path.starts_with("/")) continue;
        std::vector<std::string> parts;
        bool excluded = false;
        size_t start = 0;
        for (size_t i = 0; i <= path.size(); ++i) {
            if (i < path.size() && path[i] != '/') continue;
            std::string part = path.substr(start, i - start);
            start = i + 1;
            if (part == "..") excluded = true;
            if (part == "." && parts.empty() && !excluded) {
                excluded = true;
            }
            if (part.empty() || part == ".") continue;
            parts.push_back(part);
        }
        if (excluded) continue;
        if (!hex64(f.sha256_hex)) continue;
        fs::path full = instance_root;
        bool skip = false;
        for (const auto& part : parts) {
            full /= part;
            std::error_code ec;
            auto st = fs::symlink_status(full, ec);
            if (ec) {
                if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) break;
                skip = true;
                break;
            }
            if (fs::is_symlink(st)) {
                skip = true;
                break;
            }
            if (!fs::exists(st)) break;
        }
        if (skip) continue;
        full = instance_root;
        for (const auto& part : parts) full /= part;
        std::error_code ec;
        if (!fs::is_regular_file(full, ec)) continue;
        checks.push_back({std::move(full), text::ascii_lower(f.sha256_hex), {}});
    }

    // Hashing is the whole cost: spread it over the processors, then decide in manifest order.
    size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    runtime::parallel_for(
        checks.size(), [&](size_t i) { checks[i].digest = sha256_file_hex(checks[i].path); }, threads);

    for (auto& c : checks) {
        if (!c.digest) {
            ++sum.failed;
            continue;
        }
        ++sum.hashed;
        if (text::ascii_lower(*c.digest) == c.want) continue;
        std::error_code ec;
        if (fs::remove(c.path, ec) && !ec)
            ++sum.removed;
        else
            ++sum.failed;
        fs::path blob = blob_dir / c.want.substr(0, 2) / c.want.substr(2);
        std::error_code bec;
        if (fs::is_regular_file(blob, bec)) {
            auto bd = sha256_file_hex(blob);
            if (!(bd && *bd == c.want)) {
                if (fs::remove(blob, bec) && !bec) ++sum.blobs_removed;
            }
        }
    }
    return sum;
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(game_action) {
    t.add("request_file_verify", CommandMode::Sync, game::request_file_verify);
}
