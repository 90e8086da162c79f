/*
 * Keeps players' requests for a file check and carries the check out. Requests live in
 * GameActionState under the lower-cased build name, guarded by its mutex, and lapse after a set
 * time. The check works in three passes: it picks manifest entries that may be checked, hashes
 * those files in parallel, then deletes mismatches one by one. It only deletes and counts; nothing
 * is downloaded again here.
 */
#include "commands/game/file_verify.hpp"

#include <algorithm>
#include <thread>

#include "commands/game/crash_log_analysis.hpp"
#include "commands/game/state_records.hpp"
#include "core/command_table.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Half an hour; asking again overwrites the stored time and so restarts it.
constexpr auto kVerifyLife = 1800s;

// The cast matters because isxdigit is undefined for negative char values.
bool hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

// Asking doesn't use the request up: a live one stays until clear_file_verify_request, and a
// lapsed one is erased on the way.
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
    // The name is checked before the lock is taken, so a refused name leaves no entry behind.
    CV_TRY_VOID(game::check_build_name(slug));
    auto& st = ctx.state.get<GameActionState>();
    std::lock_guard lk(st.m);
    st.file_verify_requests[text::ascii_lower(slug)] = Clock::now();
    return json(nullptr);
}

namespace {

Result<std::string> sha256_file_hex(const fs::path& p) {
    auto digest = crypto::sha256_file(p);
    if (!digest) return fail(std::move(digest.error().text));
    return std::move(*digest);
}

}  // namespace

// Files that are absent, or that the selection passes over, appear in none of the counts.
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
        // Running i up to path.size() closes the last part as well. Empty and inner "." parts are
        // dropped, so "mods//./a.jar" gives "mods" and "a.jar", while any ".." rules the entry
        // out.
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
        // Without a usable hash nothing could match, and an intact file would be deleted as
        // damaged.
        if (!hex64(f.sha256_hex)) continue;
        fs::path full = instance_root;
        bool skip = false;
        // Each level is tested for a link, so that hashing and deleting don't follow one out of
        // the instance folder. A missing level merely ends the walk, and the regular-file test
        // below then drops the entry.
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
        // The walk may have stopped early, leaving `full` at a parent folder, so the path is built
        // afresh.
        full = instance_root;
        for (const auto& part : parts) full /= part;
        std::error_code ec;
        if (!fs::is_regular_file(full, ec)) continue;
        checks.push_back({std::move(full), text::ascii_lower(f.sha256_hex), {}});
    }

    // Hashing is the whole cost: spread it over the processors, then decide in manifest order.
    runtime::parallel_for(checks.size(),
                          [&](size_t i) { checks[i].digest = sha256_file_hex(checks[i].path); });

    // A file that can't be hashed is counted as failed and kept, since nothing shows it to be
    // damaged.
    for (auto& c : checks) {
        if (!c.digest) {
            ++sum.failed;
            continue;
        }
        ++sum.hashed;
        if (text::ascii_lower(*c.digest) == c.want) continue;
        std::error_code ec;
        // remove answers false without an error when the file is already gone, which counts as
        // failed too. A damaged file listed twice, hashed both times, thus gives hashed 2, removed
        // 1, failed 1.
        if (fs::remove(c.path, ec) && !ec)
            ++sum.removed;
        else
            ++sum.failed;
        // Blobs are stored by the wanted hash, its first two digits naming the folder: "ab12…"
        // lies at ab/12…. The blob is looked at only after a mismatch, and one that can't be
        // hashed is deleted too; failing to delete it isn't counted.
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

CV_COMMAND_FAMILY(file_verify) {
    t.add("request_file_verify", CommandMode::Sync, game::request_file_verify);
}
