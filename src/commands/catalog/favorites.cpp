/*
 * Loads and saves the player's favourite server slugs as one JSON array in the default data
 * folder. Both commands pass their list through normalize_favorites, so a file edited by hand and
 * a list sent by the interface meet the same limits. Loading answers null when there is no file,
 * and also when the file is not a JSON list of texts, after trying to move it aside; other read
 * faults are returned as errors. Saving checks the config folder first and then replaces the file
 * through an atomic write.
 */
#include "commands/catalog/favorites.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "core/config_dir.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_record.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"

namespace corvesta::catalog {

namespace {

bool is_slug_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool is_kept_slug(std::string_view s) {
    if (s.empty() || s.size() > kMaxSlugBytes) return false;
    for (char c : s)
        if (!is_slug_byte(c)) return false;
    return true;
}

// A JSON array of texts and nothing else.
Result<std::vector<std::string>> parse_list(std::string_view text) {
    json doc = CV_TRY(jsonx::parse_strict(text));
    return jsonx::read_value<std::vector<std::string>>(doc);
}

// <default data dir>/config/favorites.json (never under the override).
Result<fs::path> favorites_path() {
    return CV_TRY(default_data_dir()) / "config" / "favorites.json";
}

}  // namespace

std::vector<std::string> normalize_favorites(const std::vector<std::string>& given) {
    std::vector<std::string> kept;
    // Views into the strings of `given`, which stay in place for the whole call. Views into `kept`
    // could dangle when that vector grows and moves its short strings.
    std::unordered_set<std::string_view> seen;
    for (const auto& s : given) {
        // The limit counts entries kept, not entries looked at, so bad names and repeats use up no
        // room: 300 entries of which the first 50 are malformed can still give 250.
        if (kept.size() >= kMaxFavorites) break;
        if (!is_kept_slug(s) || seen.contains(s)) continue;
        kept.push_back(s);
        seen.insert(s);
    }
    // Entries are only dropped, never added, so comparing the sizes is enough to notice a loss:
    // "a", "a", "b c" leaves one of three.
    if (kept.size() < given.size())
        log_both(fmt::format("[favorites] из {} записей оставлено {}", given.size(), kept.size()));
    return kept;
}

namespace {

Result<json> favorites_load(const Args&, CommandContext&) {
    fs::path path = CV_TRY(favorites_path());
    // What someone else could have put there is not the player's list.
    if (auto dir = checked_config_dir(false); !dir)
        return fail(fmt::format("read {}: {}", path_text(path), dir.error()));
    struct stat st {};
    // Only a missing file means "no list yet", and a link that leads nowhere counts as missing
    // too. Other stat failures fall through to the read below, which reports them.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;
    auto text = paths::read_state_file(path);
    if (!text) return fail(fmt::format("read {}: {}", path_text(path), text.error().text));
    // Bytes that are not UTF-8 are an error and leave the file where it is, unlike the malformed
    // JSON handled next.
    if (!text::is_valid_utf8(*text))
        return fail(fmt::format("read {}: stream did not contain valid UTF-8", path_text(path)));
    auto list = parse_list(*text);
    if (!list) {
        std::string outcome;
        // Once the file is renamed, a later save cannot overwrite what it held. A failed rename
        // changes just the log line; the answer is null either way.
        if (auto moved = files::move_aside_bad(path))
            outcome = fmt::format("переименован в {}", path_text(*moved));
        else
            outcome = fmt::format("переименовать не удалось: {}", os_error_text(moved.error()));
        log_both(fmt::format("[favorites] {} не читается ({}) — берём зеркало; файл отложен: {}",
                             path_text(path), list.error(), outcome));
        return nullptr;
    }
    return normalize_favorites(*list);
}

Result<json> favorites_save(const Args& a, CommandContext&) {
    std::vector<std::string> given = CV_TRY(a.text_list("slugs"));
    fs::path path = CV_TRY(favorites_path());
    // The interface is not told which entries were dropped: a successful save answers null, and
    // the difference shows in the log and at the next load.
    std::vector<std::string> kept = normalize_favorites(given);
    if (auto dir = checked_config_dir(true); !dir) {
        std::string why = fmt::format("mkdir {}: {}", path_text(path.parent_path()), dir.error());
        log_both(fmt::format("[favorites] не записано: {}", why));
        return fail(why);
    }
    // The temporary name is "favorites.json.tmp", the file's extension replaced by "json.tmp". The
    // player's own link in the file's place stays, and the file it leads to is replaced.
    fs::path place = paths::own_file_place(path).value_or(path);
    if (auto st = files::write_atomic(place, json(kept).dump(), files::kFixedTempWrite); !st) {
        log_both(fmt::format("[favorites] не записано: {}", st.error()));
        return fail(st.error());
    }
    return nullptr;
}

}  // namespace

}  // namespace corvesta::catalog

CV_COMMAND_FAMILY(favorites) {
    using namespace corvesta::catalog;
    t.add("favorites_load", CommandMode::Sync, favorites_load);
    t.add("favorites_save", CommandMode::Sync, favorites_save);
}
