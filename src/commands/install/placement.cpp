#include "commands/install/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/build_files.hpp"
#include "commands/install/download_worker.hpp"
#include "commands/install/entry_checks.hpp"
#include "commands/install/game_paths.hpp"
#include "commands/install/overlay_merge.hpp"
#include "commands/install/progress.hpp"
#include "core/launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

namespace {

std::string lower_slashes(std::string_view p) {
    std::string s(p);
    for (char& c : s) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Copies the source into a new file (never following a link at the destination).
Status copy_into_new(const fs::path& source, const fs::path& dest) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(os_error_text(errno));
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return fail(os_error_text(err));
    }
    int err = 0;
    bool plain = false;
    for (;;) {
        ssize_t n = plain ? 0 : ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (!plain && n < 0 &&
            (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
            plain = true;
        } else if (!plain) {
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
            }
            if (n <= 0) break;
            continue;
        }
        char buf[65536];
        ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (r == 0) break;
        for (ssize_t off = 0; off < r;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(r - off));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            off += w;
        }
        if (err) break;
    }
    ::close(in);
    if (::close(out) != 0 && !err) err = errno;
    if (err) return fail(os_error_text(err));
    return {};
}

// The target as the branches see it: a symbolic link is not a file the launcher reads through.
enum class TargetKind { Missing, Link, Present };
TargetKind target_kind(const fs::path& p, struct stat& sb) {
    if (::lstat(p.c_str(), &sb) != 0) return TargetKind::Missing;
    if (S_ISLNK(sb.st_mode)) return TargetKind::Link;
    return TargetKind::Present;
}

class Syncer {
  public:
    Syncer(AppState& st, const fs::path& game, const fs::path& blobs, const AppliedManifest& prev)
        : st_(st), game_(game), blobs_(blobs), prev_(prev), reconcile_(prev.version == 0) {}

    LaunchExpected<std::string> entry(const FileEntry& e) {
        if (auto ok = check_relative_path(e.path); !ok)
            return launch_fail(LaunchError::io(fmt::format("файл сборки вне папки игры: {}", ok.error())));
        auto blob = blob_path_in(blobs_, e.sha256_hex);
        if (!blob) return std::unexpected(blob.error());
        fs::path target = game_ / e.path;
        if (auto mk = make_parents_inside(game_, e.path, &known_dirs_); !mk)
            return std::unexpected(mk.error());
        // The touch changes the blob's change time: a record that held before still holds.
        bool verified = blob_still_verified(st_, *blob);
        struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
        ::utimensat(AT_FDCWD, blob->c_str(), times, 0);
        if (verified) note_verified_blob(st_, *blob);

        auto rec_it = prev_.files.find(e.path);
        const std::string* recorded = rec_it == prev_.files.end() ? nullptr : &rec_it->second;
        if (e.player_keys && !e.player_keys->empty()) return merge_branch(e, *blob, target);
        if (e.seed.value_or(is_player_owned_file(e.path))) return seed_branch(e, *blob, target, recorded);
        return update_branch(e, *blob, target, recorded);
    }

    bool reconcile() const { return reconcile_; }

  private:
    // Only a blob whose content is known to match its hash is placed.
    LaunchStatus place(const FileEntry& e, const fs::path& blob, const fs::path& target, bool allow_link) {
        if (auto ok = ensure_blob_verified(st_, blob, e.sha256_hex); !ok) return ok;
        auto r = place_file(st_, blob, target, allow_link);
        // A new link changes the blob's change time; the content is the one just checked.
        if (r && allow_link) note_verified_blob(st_, blob);
        return r;
    }

    // A linked target is the blob itself: it keeps the blob's sealed mode, with execute bits when
    // asked; a copy belongs to the folder and gets 0755.
    void mode_rule(const FileEntry& e, const fs::path& target, const fs::path& blob) {
        if (!e.executable) return;
        struct stat sb {};
        if (::lstat(target.c_str(), &sb) != 0 || S_ISLNK(sb.st_mode)) return;
        struct stat bb {};
        if (::stat(blob.c_str(), &bb) == 0 && bb.st_dev == sb.st_dev && bb.st_ino == sb.st_ino) {
            // The mode change changes the shared change time: a record that held still holds.
            bool verified = blob_still_verified(st_, blob);
            ::chmod(target.c_str(), kExecutableBlobMode);
            if (verified) note_verified_blob(st_, blob);
        } else {
            ::chmod(target.c_str(), 0755);
        }
    }

    LaunchExpected<std::string> placed(const FileEntry& e, const fs::path& blob, const fs::path& target,
                                       bool allow_link) {
        if (auto p = place(e, blob, target, allow_link); !p) return std::unexpected(p.error());
        mode_rule(e, target, blob);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> merge_branch(const FileEntry& e, const fs::path& blob,
                                             const fs::path& target) {
        struct stat sb {};
        if (target_kind(target, sb) != TargetKind::Present) return placed(e, blob, target, false);
        if (auto ok = ensure_blob_verified(st_, blob, e.sha256_hex); !ok) return std::unexpected(ok.error());
        auto player = files::read_file(target);
        auto build = files::read_file(blob);
        if (!player || !build || has_multiline_string(*player) || has_multiline_string(*build)) {
            eprintln(fmt::format("[launch_v2] {} не удалось слить по ключам — кладём файл сборки", e.path));
            return placed(e, blob, target, false);
        }
        std::string merged = merge_player_keys(*build, *player, *e.player_keys);
        if (merged == *player) return e.sha256_hex;
        fs::path tmp = temp_name_beside(st_, target, "cvmerge");
        if (auto w = files::write_new_file(tmp, merged); !w) {
            ::unlink(tmp.c_str());
            return launch_fail(LaunchError::io(fmt::format("write {}: {}", path_text(tmp), w.error())));
        }
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp.c_str());
            return launch_fail(LaunchError::io(
                fmt::format("rename {} -> {}: {}", path_text(tmp), path_text(target), os_error_text(err))));
        }
        mode_rule(e, target, blob);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> seed_branch(const FileEntry& e, const fs::path& blob, const fs::path& target,
                                            const std::string* recorded) {
        std::string keep = recorded ? *recorded : e.sha256_hex;
        struct stat sb {};
        switch (target_kind(target, sb)) {
            case TargetKind::Missing:
                return placed(e, blob, target, false);
            case TargetKind::Link:
                eprintln(fmt::format("[launch_v2] seed: {} принадлежит игроку — не трогаем", e.path));
                return keep;
            case TargetKind::Present:
                break;
        }
        auto have = hash_file(target);
        if (!have) return keep;
        bool ours = false;
        if (recorded) {
            if (text::ascii_iequal(*recorded, *have)) {
                ours = true;
            } else if (auto old_blob = blob_path_in(blobs_, *recorded); old_blob && path_exists(*old_blob)) {
                auto a = normalized_config_hash(e.path, target);
                auto b = normalized_config_hash(e.path, *old_blob);
                ours = a && b && *a == *b;
            }
        }
        if (!ours) {
            eprintln(fmt::format("[launch_v2] seed: {} принадлежит игроку — не трогаем", e.path));
            return keep;
        }
        if (text::ascii_iequal(*have, e.sha256_hex)) return e.sha256_hex;
        auto a = normalized_config_hash(e.path, target);
        auto b = normalized_config_hash(e.path, blob);
        if (a && b && *a == *b) return e.sha256_hex;
        return placed(e, blob, target, false);
    }

    LaunchExpected<std::string> update_branch(const FileEntry& e, const fs::path& blob,
                                              const fs::path& target, const std::string* recorded) {
        bool allow_link = !is_hash_verified_path(e.path);
        // A file this folder has no record of is usually missing: linking straight away saves a
        // lookup per file on a first placement, and an existing target (EEXIST) takes the checks
        // below.
        if (allow_link && !recorded && blob_still_verified(st_, blob) &&
            ::link(blob.c_str(), target.c_str()) == 0) {
            note_verified_blob(st_, blob);
            mode_rule(e, target, blob);
            return e.sha256_hex;
        }
        struct stat sb {};
        if (target_kind(target, sb) != TargetKind::Present) return placed(e, blob, target, allow_link);
        std::string ls = lower_slashes(e.path);
        bool by_hash = is_player_owned_file(e.path) || ls == "config/bcc-common.json" ||
                       ls == "config/bcc-common.toml" ||
                       (reconcile_ && is_overlay_config_path(e.path, e.size_bytes));
        if (by_hash) {
            auto have = hash_file(target);
            if (have && text::ascii_iequal(*have, e.sha256_hex)) return e.sha256_hex;
        } else {
            uint64_t want = static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0));
            if (static_cast<uint64_t>(sb.st_size) == want) {
                if (!recorded || text::ascii_iequal(*recorded, e.sha256_hex)) return e.sha256_hex;
            }
        }
        ::unlink(target.c_str());
        if (auto p = place(e, blob, target, allow_link); !p) {
            if (is_player_owned_file(e.path)) {
                eprintln(
                    fmt::format("[launch_v2] не удалось обновить {}: {} — оставляем файл игрока как есть",
                                e.path, p.error().display()));
                return e.sha256_hex;
            }
            return std::unexpected(p.error());
        }
        mode_rule(e, target, blob);
        return e.sha256_hex;
    }

    AppState& st_;
    fs::path game_;
    fs::path blobs_;
    const AppliedManifest& prev_;
    bool reconcile_;
    std::set<std::string> known_dirs_;
};

}  // namespace

fs::path temp_name_beside(AppState& st, const fs::path& destination, std::string_view tag) {
    fs::path tmp = destination;
    tmp.replace_extension(fmt::format("{}.{}.{}", tag, ::getpid(), next_temp_name(st)));
    return tmp;
}

LaunchStatus place_file(AppState& st, const fs::path& source, const fs::path& destination, bool allow_link) {
    if (allow_link && ::link(source.c_str(), destination.c_str()) == 0) return {};
    fs::path tmp = temp_name_beside(st, destination, "cvnew");
    if (auto c = copy_into_new(source, tmp); !c) {
        ::unlink(tmp.c_str());
        return launch_fail(
            LaunchError::io(fmt::format("copy {} -> {}: {}", path_text(source), path_text(tmp), c.error())));
    }
    if (::rename(tmp.c_str(), destination.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return launch_fail(LaunchError::io(
            fmt::format("rename {} -> {}: {}", path_text(tmp), path_text(destination), os_error_text(err))));
    }
    return {};
}

LaunchExpected<SyncOutcome> sync_into_game_dir(AppState& st, const fs::path& game_dir,
                                               const fs::path& record_path, const fs::path& blob_dir,
                                               const std::vector<FileEntry>& entries,
                                               std::string_view platform_key, std::string_view label) {
    std::string key(platform_key);
    // The whole list is judged before the folder is touched: a refused manifest changes nothing.
    if (auto ok = check_build_entries(entries, key); !ok) return std::unexpected(ok.error());
    for (const auto& e : entries)
        if (!entry_skipped_for_platform(e, key) && path_text(game_dir).size() + 1 + e.path.size() >= PATH_MAX)
            return launch_fail(LaunchError::io(
                fmt::format("файл сборки вне папки игры: путь {} слишком длинный для папки {}",
                            lossy_utf8(e.path), path_text(game_dir))));
    // The same path listed twice: only the later entry is placed, so disk and record agree.
    std::unordered_map<std::string_view, size_t> last_of;
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entry_skipped_for_platform(entries[i], key)) last_of[entries[i].path] = i;
    if (auto made = files::real_dir_beneath(game_dir.parent_path(), game_dir.filename()); !made)
        return launch_fail(LaunchError::io(made.error()));
    auto prev = read_applied_manifest_at(record_path);
    if (!prev) return std::unexpected(prev.error());
    Syncer syncer(st, game_dir, blob_dir, *prev);
    if (syncer.reconcile())
        eprintln(fmt::format("[launch_v2] {}: разовая сверка оверлеев по хешу (манифест прошлого поколения)",
                             label));

    SyncOutcome out;
    out.game_dir = game_dir;
    float total = static_cast<float>(std::max<size_t>(entries.size(), 1));
    for (size_t i = 0; i < entries.size(); ++i) {
        progress_set_fraction(st, static_cast<float>(i) / total);
        const FileEntry& e = entries[i];
        if (entry_skipped_for_platform(e, key) || last_of.at(e.path) != i) continue;
        auto v = syncer.entry(e);
        if (!v) {
            if (v.error().is_cancelled()) return std::unexpected(v.error());
            if (is_reserved_component(e)) {
                eprintln(fmt::format(
                    "[launch_v2] движок меню недоступен — игра продолжит запуск с обычным интерфейсом: {}",
                    v.error().display()));
                out.menu_engine_unavailable = true;
                continue;
            }
            return std::unexpected(v.error());
        }
        out.applied[e.path] = std::move(*v);
    }
    progress_set_fraction(st, 1.0f);

    AppliedFiles record = prev->files;
    for (const auto& [k, v] : out.applied) record[k] = v;
    if (auto w = write_applied_manifest_at(st, record_path, record); !w) return std::unexpected(w.error());
    return out;
}

LaunchExpected<SyncOutcome> sync_build_into_instance(AppState& st, std::string_view slug,
                                                     const std::vector<FileEntry>& entries,
                                                     std::string_view platform_key) {
    auto game = instance_game_dir(st, slug);
    if (!game) return std::unexpected(game.error());
    auto record = applied_manifest_path(st, slug);
    if (!record) return std::unexpected(record.error());
    auto blobs = blob_cache_dir(st);
    if (!blobs) return launch_fail(LaunchError::io(blobs.error()));
    return sync_into_game_dir(st, *game, *record, *blobs, entries, platform_key, slug);
}

std::optional<LaunchError> stale_files_message(const std::vector<std::string>& paths) {
    std::string joined;
    for (const auto& p : paths) {
        std::string n = p;
        for (char& c : n)
            if (c == '\\') c = '/';
        bool managed = false;
        for (std::string_view d : managed_dirs())
            if (n.size() > d.size() && n.starts_with(d) && n[d.size()] == '/') managed = true;
        if (!managed) continue;
        if (!joined.empty()) joined += ", ";
        joined += p;
    }
    if (joined.empty()) return std::nullopt;
    return LaunchError::io(
        fmt::format("Не удалось удалить устаревшие файлы сборки: {}. Закройте программы, удерживающие их, и "
                    "повторите запуск.",
                    joined));
}

}  // namespace corvesta::install
