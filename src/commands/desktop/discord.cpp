/*
 * Shows the launcher's activity in Discord over one connection kept in DiscordState, and reads the
 * Discord app id from the backend's public configuration. Only set_discord_rpc opens the
 * connection; setting or clearing an activity works with what is in the slot and does nothing when
 * it is empty. A failed exchange closes the connection and empties the slot, so the next enabling
 * call connects afresh. Trouble with Discord itself is logged and does not fail a command.
 */
#include "commands/desktop/discord.hpp"

#include <chrono>

#include <fmt/format.h>

#include "commands/desktop/state_records.hpp"
#include "core/backend.hpp"
#include "core/command_table.hpp"
#include "core/launcher_log.hpp"
#include "platform/text.hpp"

namespace corvesta::desktop {

namespace {

int64_t now_seconds() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A system clock set before 1970 gives a negative count, which becomes 0.
    return s < 0 ? 0 : s;
}

// Sets the activity over the current connection; a failure drops the connection.
bool update_discord_presence(CommandContext& ctx, const std::string& details, const std::string& state) {
    auto& ds = ctx.state.get<DiscordState>();
    // Held until the exchange ends, so no other thread can close the connection in use. The mutex
    // is not recursive: a caller must have released it, as set_discord_rpc does before its call.
    std::lock_guard lk(ds.conn_m);
    if (!ds.conn) return false;
    int64_t start;
    {
        std::lock_guard sl(ds.start_m);
        // The fallback to the current time is not stored; the start is set only when a connection
        // is made.
        start = ds.start.value_or(now_seconds());
    }
    auto st = ds.conn->set_activity({state, details, start});
    if (st) return true;
    eprintln(fmt::format("[discord] не удалось обновить статус: {}", st.error()));
    ds.conn->close();
    ds.conn.reset();
    return false;
}

Result<json> set_discord_rpc(const Args& a, CommandContext& ctx) {
    bool enabled = CV_TRY(a.boolean("enabled"));
    auto app_id = CV_TRY(a.opt_text("appId"));
    auto& ds = ctx.state.get<DiscordState>();
    if (!enabled) {
        std::unique_ptr<corvesta::discord::Connection> conn;
        {
            std::lock_guard lk(ds.conn_m);
            // The slot is emptied under the lock, so later calls find no connection. The activity
            // is cleared before closing, and a failure to clear it does not stop the shutdown.
            conn = std::move(ds.conn);
            if (conn) {
                (void)conn->clear_activity();
                conn->close();
            }
        }
        std::lock_guard sl(ds.start_m);
        ds.start.reset();
        return nullptr;
    }
    std::string id(text::trim(app_id.value_or("")));
    if (id.empty()) {
        eprintln("[discord] app id не задан — интеграция пропущена");
        return nullptr;
    }
    {
        std::lock_guard lk(ds.conn_m);
        // An open connection is kept with its start time, so enabling twice does not restart the
        // elapsed time. Another app id therefore takes effect only once the slot has been emptied.
        if (!ds.conn) {
            auto conn = corvesta::discord::Connection::connect(id);
            if (conn) {
                ds.conn = std::move(*conn);
                std::lock_guard sl(ds.start_m);
                ds.start = now_seconds();
            } else {
                // Not an error for the caller: the slot stays empty, the update below returns
                // false and the command answers null.
                eprintln(fmt::format("[discord] клиент недоступен: {}", conn.error()));
            }
        }
    }
    (void)update_discord_presence(ctx, "В лаунчере", "Выбирает сборку");
    return nullptr;
}

Result<json> discord_set_activity(const Args& a, CommandContext& ctx) {
    std::string details = CV_TRY(a.text("details"));
    std::string state = CV_TRY(a.text("state"));
    // Answers true when Discord took the activity, false when there is no connection or the
    // exchange failed.
    return update_discord_presence(ctx, details, state);
}

Result<json> discord_clear_activity(const Args&, CommandContext& ctx) {
    auto& ds = ctx.state.get<DiscordState>();
    std::lock_guard lk(ds.conn_m);
    if (!ds.conn) return nullptr;
    if (auto st = ds.conn->clear_activity(); !st) {
        eprintln(fmt::format("[discord] не удалось снять статус: {}", st.error()));
        ds.conn->close();
        ds.conn.reset();
    }
    return nullptr;
}

Result<json> discord_app_id(const Args&, CommandContext& ctx) {
    http::Request req;
    req.url = backend_url_as_is("/api/v2/launcher/public-config");
    // Bounded like every other interface request, so that the interface never waits forever.
    auto resp = make_client(ctx.state, ClientKind::Interface).send(req);
    if (!resp) return fail(fmt::format("Не удалось получить конфигурацию: {}", resp.error().text));
    if (resp->status < 200 || resp->status > 299)
        return fail(fmt::format("Конфигурация недоступна: HTTP {}", resp->status));
    auto body = jsonx::parse_strict(resp->body);
    if (!body) return fail(fmt::format("Некорректный ответ конфигурации: {}", body.error()));
    if (body->is_object()) {
        auto it = body->find("discordAppId");
        // A missing, non-text or blank id gives null. A good one is returned untrimmed, since
        // set_discord_rpc trims what it receives.
        if (it != body->end() && it->is_string() && !text::trim(it->get<std::string>()).empty())
            return it->get<std::string>();
    }
    return nullptr;
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(discord) {
    using namespace corvesta::desktop;
    t.add("set_discord_rpc", CommandMode::Sync, set_discord_rpc);
    t.add("discord_set_activity", CommandMode::Sync, discord_set_activity);
    t.add("discord_clear_activity", CommandMode::Sync, discord_clear_activity);
    t.add("discord_app_id", CommandMode::Task, discord_app_id);
}
