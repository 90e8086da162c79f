/*
 * Keeps a bounded record of how long past game starts took and turns it into the expected times of
 * the next one. An append reads the whole file into a map, adds the run under its slug-and-version
 * key, drops what exceeds the limits and writes everything back. For the expectation,
 * recent_valid_runs picks the plausible runs of a key and expected_from_runs reduces them to
 * medians. The command handler at the end answers from the current monitor and does not touch the
 * file.
 */
#include "commands/game/load_history.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "commands/game/load_model.hpp"
#include "core/command_table.hpp"
#include "core/config_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;

namespace {

// The stage times of a run; a stage given twice is a fault, like a field given twice.
jsonx::RR<std::map<std::string, uint64_t>> read_stage_ms(const jsonx::Node& n) {
    if (n.type != jsonx::Node::Type::Object) return std::unexpected(jsonx::invalid_type(n, "a map"));
    std::map<std::string, uint64_t> out;
    for (size_t i = 0; i < n.members.size(); ++i) {
        const auto& [key, value] = n.members[i];
        uint64_t ms = CV_TRY(jsonx::read_int<uint64_t>(value));
        // emplace leaves an existing key as it is and answers false, which is how the second
        // occurrence shows; key_end runs parallel to members, so the error points at that key.
        if (!out.emplace(key, ms).second)
            return jsonx::read_fail(fmt::format("duplicate field `{}`", key), n.key_end[i]);
    }
    return out;
}

jsonx::RR<LoadRun> read_run(const jsonx::Node& n) {
    LoadRun r;
    jsonx::Record f("struct LoadRun");
    f.req("totalMs", r.total_ms).req("stageMs", r.stage_ms, read_stage_ms);
    CV_TRY_VOID(f.read(n));
    return r;
}

jsonx::RR<HistoryEntry> read_entry(const jsonx::Node& n) {
    HistoryEntry e;
    auto read_runs = [](const jsonx::Node& v) { return jsonx::read_list(v, read_run); };
    jsonx::Record f("struct HistoryEntry");
    f.nullable("at", e.at).nullable("runs", e.runs, read_runs);
    CV_TRY_VOID(f.read(n));
    return e;
}

// A key repeated inside an entry or a run is a fault; one repeated at the top level keeps its
// last value, as the file's readers always did.
Result<LoadHistory> parse_history(const std::string& text) {
    return jsonx::read_record_text(text, [](const jsonx::Node& n) { return jsonx::read_map(n, read_entry); });
}

uint64_t unix_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // A clock set before 1970 gives a negative count; cast as it is, it would become a huge time
    // and keep its entry from ever being the oldest.
    return s < 0 ? 0 : uint64_t(s);
}

}  // namespace

std::string load_history_key(std::string_view slug, std::string_view version_label) {
    std::string s(text::trim(slug));
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return fmt::format("{}@{}", s, text::trim(version_label));
}

Result<fs::path> load_history_path(bool create) {
    return checked_config_file("game-load-history.json", create);
}

LoadHistory read_load_history(const fs::path& path) {
    auto text = paths::read_state_file(path);
    if (!text) return {};
    auto h = parse_history(*text);
    if (h) return std::move(*h);
    // The file has to leave its path before the empty history is returned: the next append
    // rewrites that path and would destroy what could not be parsed.
    auto moved = files::move_aside_bad(path);
    log_both(fmt::format("[game-load] история не читается ({}) — начинаем заново; файл отложен: {}",
                         h.error(), moved ? path_text(*moved) : os_error_text(moved.error())));
    return {};
}

namespace {

// The history's text: compact, keys in ascending byte order.
std::string load_history_text(const LoadHistory& h) {
    ojson out = ojson::object();
    for (const auto& [key, e] : h) {
        ojson runs = ojson::array();
        for (const auto& r : e.runs) runs.push_back(load_run_json(r));
        ojson entry = ojson::object();
        entry["at"] = e.at;
        entry["runs"] = std::move(runs);
        out[key] = std::move(entry);
    }
    // With the default handler dump throws on invalid UTF-8, for instance in a key; replace writes
    // U+FFFD instead.
    return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace

Status append_load_run_at(const fs::path& path, std::string_view slug, std::string_view version_label,
                          const LoadRun& run, uint64_t now_unix) {
    std::string key = load_history_key(slug, version_label);
    LoadHistory h = read_load_history(path);
    // Creates the entry on the first run of a key, so the key is surely present in the eviction
    // below.
    auto& entry = h[key];
    entry.at = now_unix;
    entry.runs.push_back(run);
    while (entry.runs.size() > kRunsPerKey) entry.runs.erase(entry.runs.begin());
    // With 64 keys stored, a new one makes 65 and the entry with the smallest "at" goes. The key
    // just written is skipped, so it survives even when the clock gave 0.
    while (h.size() > kHistoryKeys) {
        auto victim = h.end();
        for (auto it = h.begin(); it != h.end(); ++it) {
            if (it->first == key) continue;
            if (victim == h.end() || it->second.at < victim->second.at) victim = it;
        }
        // No other key is left to drop; erasing end() would be undefined.
        if (victim == h.end()) break;
        h.erase(victim);
    }
    return files::write_atomic(path, load_history_text(h), files::kFixedTempWrite);
}

void append_load_run(std::string_view slug, std::string_view version_label, const LoadRun& run) {
    // The lambda gives CV_TRY a Status to return into, so a bad path and a failed write end in the
    // same log line.
    Status st = [&]() -> Status {
        auto path = CV_TRY(load_history_path(true));
        return append_load_run_at(path, slug, version_label, run, unix_now());
    }();
    if (!st) log_both(fmt::format("[game-load] история загрузки не записана: {}", st.error()));
}

std::vector<LoadRun> recent_valid_runs(const LoadHistory& h, const std::string& key) {
    std::vector<LoadRun> out;
    auto it = h.find(key);
    if (it == h.end()) return out;
    for (const auto& r : it->second.runs)
        if (r.total_ms >= 1 && r.total_ms <= 600000) out.push_back(r);
    // Cut only after the filter, so implausible runs take no place: of seven valid runs the first
    // two go. Parsing sets no limit on the list.
    if (out.size() > kRunsPerKey) out.erase(out.begin(), out.end() - kRunsPerKey);
    return out;
}

// The total and each stage get their own median, so the stages need not add up to the total.
std::optional<ExpectedLoad> expected_from_runs(const std::vector<LoadRun>& runs) {
    std::vector<uint64_t> totals;
    for (const auto& r : runs) totals.push_back(r.total_ms);
    auto total = median_load_ms(totals);
    if (!total) return std::nullopt;
    ExpectedLoad e;
    e.total_ms = *total;
    std::array<bool, kStageCount> has{};
    uint64_t known = 0;
    size_t missing = 0;
    for (size_t i = 0; i < kStageCount; ++i) {
        std::vector<uint64_t> vals;
        for (const auto& r : runs)
            if (auto it = r.stage_ms.find(std::string(stage_id(i))); it != r.stage_ms.end())
                vals.push_back(it->second);
        if (auto m = median_load_ms(vals)) {
            e.stage_ms[i] = *m;
            has[i] = true;
            known += *m;
        } else {
            ++missing;
        }
    }
    // Stages without any record share what the known ones leave: total 60000, known 45000 and
    // three missing give 5000 each. Known medians above the total leave 0 instead of wrapping
    // around.
    if (missing > 0) {
        uint64_t rest = known > e.total_ms ? 0 : e.total_ms - known;
        for (size_t i = 0; i < kStageCount; ++i)
            if (!has[i]) e.stage_ms[i] = rest / missing;
    }
    return e;
}

Result<ojson> game_load_history(const Args&, CommandContext& ctx) {
    ojson out = ojson::array();
    if (auto m = game_monitor(ctx.state))
        for (const auto& r : m->recent_runs) out.push_back(load_run_json(r));
    return out;
}

}  // namespace corvesta::game

CV_COMMAND_FAMILY(load_history) {
    t.add("game_load_history", CommandMode::Sync, game::game_load_history);
}
