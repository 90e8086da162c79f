#include "commands/install/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <set>
#include <unordered_map>
#include <unordered_set>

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
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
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
TargetKind kind_of(bool found, const struct stat& sb) {
    if (!found) return TargetKind::Missing;
    if (S_ISLNK(sb.st_mode)) return TargetKind::Link;
    return TargetKind::Present;
}
TargetKind target_kind(const fs::path& p, struct stat& sb) {
    return kind_of(::lstat(p.c_str(), &sb) == 0, sb);
}

// Open folders of the game folder by relative path, each level opened without following a
// link, so a link planted on the way is refused and nothing lands outside the game folder. Past
// a bound the folders are checked the same way but not kept open; their files are then reached
// by their path below the game folder.
class GameFolders {
  public:
    static constexpr size_t kKeptOpen = 256;

    // The game folder itself is where the data folder puts it; the walk below it is ours.
    explicit GameFolders(fs::path root) : root_(std::move(root)) {
        root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0) root_errno_ = errno;
    }
    ~GameFolders() {
        for (auto& [k, fd] : open_)
            if (fd >= 0) ::close(fd);
        if (root_fd_ >= 0) ::close(root_fd_);
    }
    GameFolders(const GameFolders&) = delete;
    GameFolders& operator=(const GameFolders&) = delete;

    // The folder `dirs` (a checked relative path, "" for the game folder itself), made when
    // missing. Answers a descriptor to work relative to, and whether names below it must carry
    // `dirs` in front (the folder is not kept open).
    struct Where {
        int fd = -1;
        bool via_root = false;
    };
    LaunchExpected<Where> folder(std::string_view dirs) {
        if (root_fd_ < 0)
            return launch_fail(
                LaunchError::io(fmt::format("open {}: {}", path_text(root_), os_error_text(root_errno_))));
        if (dirs.empty()) return Where{root_fd_, false};
        if (auto it = open_.find(dirs); it != open_.end()) return Where{it->second, false};
        if (auto it = checked_.find(std::string(dirs)); it != checked_.end()) return Where{root_fd_, true};
        size_t slash = dirs.rfind('/');
        Where parent{root_fd_, false};
        std::string_view name = dirs;
        if (slash != std::string_view::npos) {
            parent = CV_TRY(folder(dirs.substr(0, slash)));
            name = dirs.substr(slash + 1);
        }
        std::string at = parent.via_root ? std::string(dirs) : std::string(name);
        int fd = open_or_make(parent.fd, at.c_str());
        if (fd < 0) {
            int err = errno;
            fs::path shown = root_ / std::string(dirs);
            struct stat sb {};
            if (::fstatat(parent.fd, at.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode))
                return launch_fail(LaunchError::io(
                    fmt::format("mkdir {}: символическая ссылка в пути файла сборки — не идём по ней",
                                path_text(shown))));
            return launch_fail(
                LaunchError::io(fmt::format("mkdir {}: {}", path_text(shown), os_error_text(err))));
        }
        if (open_.size() < kKeptOpen) {
            open_.emplace(std::string(dirs), fd);
            return Where{fd, false};
        }
        ::close(fd);
        checked_.insert(std::string(dirs));
        return Where{root_fd_, true};
    }

  private:
    static int open_or_make(int dir, const char* name) { return paths::open_dir_at(dir, name, true); }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    fs::path root_;
    int root_fd_ = -1;
    int root_errno_ = 0;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> open_;
    std::set<std::string> checked_;
};

// One entry as the run prepares it before placing anything: its blob and where its target lies.
struct Prepared {
    std::string blob_name;  // "<two>/<rest>" below the cache folder
    fs::path blob;
    std::optional<LaunchError> failure;  // the entry's own failure, reported at its turn
    int dir_fd = -1;
    std::string target_name;  // relative to dir_fd
    bool found = false;       // the target's metadata (not following a link) as first seen
    struct stat target {};
};

class Syncer {
  public:
    Syncer(AppState& st, const fs::path& game, const fs::path& blobs, const AppliedManifest& prev)
        : st_(st), game_(game), blobs_(blobs), prev_(prev), reconcile_(prev.version == 0), folders_(game) {
        cache_fd_ = ::open(blobs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~Syncer() {
        if (cache_fd_ >= 0) ::close(cache_fd_);
    }
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;

    bool reconcile() const { return reconcile_; }

    // Looks at every target once and checks the blobs that will be placed, side by side: the
    // hashing is the cost of a first placement. The placing itself stays in manifest order.
    std::vector<Prepared> prepare(const std::vector<const FileEntry*>& todo) {
        std::vector<Prepared> out(todo.size());
        for (size_t i = 0; i < todo.size(); ++i) {
            const FileEntry& e = *todo[i];
            Prepared& p = out[i];
            if (auto ok = check_relative_path(e.path); !ok) {
                p.failure = LaunchError::io(fmt::format("файл сборки вне папки игры: {}", ok.error()));
                continue;
            }
            auto blob = blob_path_in(blobs_, e.sha256_hex);
            if (!blob) {
                p.failure = blob.error();
                continue;
            }
            p.blob = std::move(*blob);
            p.blob_name = blob_name(e.sha256_hex);
            size_t slash = e.path.rfind('/');
            std::string_view dirs =
                slash == std::string::npos ? std::string_view() : std::string_view(e.path).substr(0, slash);
            auto where = folders_.folder(dirs);
            if (!where) {
                p.failure = where.error();
                continue;
            }
            p.dir_fd = where->fd;
            p.target_name = where->via_root || slash == std::string::npos ? e.path : e.path.substr(slash + 1);
        }
        runtime::parallel_for(todo.size(), [&](size_t i) {
            Prepared& p = out[i];
            if (p.failure) return;
            p.found = ::fstatat(p.dir_fd, p.target_name.c_str(), &p.target, AT_SYMLINK_NOFOLLOW) == 0;
        });
        // One check per blob, however many entries share it.
        std::vector<size_t> first_of;
        std::unordered_set<std::string_view> seen;
        for (size_t i = 0; i < todo.size(); ++i)
            if (!out[i].failure && may_place(*todo[i], out[i]) && seen.insert(out[i].blob_name).second)
                first_of.push_back(i);
        if (cache_fd_ >= 0)
            runtime::parallel_for(first_of.size(), [&](size_t k) {
                const Prepared& p = out[first_of[k]];
                struct stat sb {};
                if (::fstatat(cache_fd_, p.blob_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
                    stamp_holds(st_, p.blob.native(), sb))
                    return;
                int fd = ::openat(cache_fd_, p.blob_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) return;
                // A blob that does not match is left to the entry's turn, which reports it.
                verify_open_blob(st_, fd, p.blob.native(), todo[first_of[k]]->sha256_hex);
                ::close(fd);
            });
        return out;
    }

    LaunchExpected<std::string> entry(const FileEntry& e, Prepared& p) {
        if (p.failure) return launch_fail(*p.failure);
        if (cache_fd_ >= 0) refresh_blob_time(st_, cache_fd_, p.blob_name.c_str(), p.blob.native());
        auto rec_it = prev_.files.find(e.path);
        const std::string* recorded = rec_it == prev_.files.end() ? nullptr : &rec_it->second;
        if (e.player_keys && !e.player_keys->empty()) return merge_branch(e, p);
        if (e.seed.value_or(is_player_owned_file(e.path))) return seed_branch(e, p, recorded);
        return update_branch(e, p, recorded);
    }

  private:
    // Whether the entry's turn will probably place its blob: its target is missing, a link, or
    // not what the record says. The turn itself decides; this only picks the blobs to check ahead.
    bool may_place(const FileEntry& e, const Prepared& p) const {
        if (kind_of(p.found, p.target) != TargetKind::Present) return true;
        if (static_cast<uint64_t>(p.target.st_size) !=
            static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0)))
            return true;
        auto it = prev_.files.find(e.path);
        return it != prev_.files.end() && !text::ascii_iequal(it->second, e.sha256_hex);
    }

    fs::path target_path(const FileEntry& e) const { return game_ / e.path; }

    LaunchStatus blob_checked(const FileEntry& e, const Prepared& p) {
        if (cache_fd_ < 0) return ensure_blob_verified(st_, p.blob, e.sha256_hex);
        return ensure_blob_verified_at(st_, cache_fd_, p.blob_name.c_str(), p.blob, e.sha256_hex);
    }

    // A new link changes the blob's change time: the content is the one just checked, and the
    // link shows the blob as it is now.
    bool link_blob(const Prepared& p) {
        if (cache_fd_ < 0 ||
            ::linkat(cache_fd_, p.blob_name.c_str(), p.dir_fd, p.target_name.c_str(), 0) != 0)
            return false;
        struct stat sb {};
        if (::fstatat(p.dir_fd, p.target_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
            note_stamp(st_, p.blob.native(), sb);
        return true;
    }

    // Only a blob whose content is known to match its hash is placed.
    LaunchStatus place(const FileEntry& e, const Prepared& p, bool allow_link) {
        if (auto ok = blob_checked(e, p); !ok) return ok;
        if (allow_link && link_blob(p)) return {};
        return place_file(st_, p.blob, target_path(e), false);
    }

    // A linked target is the blob itself: it keeps the blob's sealed mode, with execute bits when
    // asked; a copy belongs to the folder and gets 0755.
    void mode_rule(const FileEntry& e, const Prepared& p) {
        if (!e.executable) return;
        struct stat sb {};
        if (::fstatat(p.dir_fd, p.target_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(sb.st_mode))
            return;
        struct stat bb {};
        if (cache_fd_ >= 0 && ::fstatat(cache_fd_, p.blob_name.c_str(), &bb, 0) == 0 &&
            bb.st_dev == sb.st_dev && bb.st_ino == sb.st_ino) {
            // The mode change changes the shared change time: a record that held still holds.
            bool verified = stamp_holds(st_, p.blob.native(), bb);
            if (::fchmodat(p.dir_fd, p.target_name.c_str(), kExecutableBlobMode, 0) == 0 && verified &&
                ::fstatat(p.dir_fd, p.target_name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0)
                note_stamp(st_, p.blob.native(), sb);
        } else {
            ::fchmodat(p.dir_fd, p.target_name.c_str(), 0755, 0);
        }
    }

    LaunchExpected<std::string> placed(const FileEntry& e, const Prepared& p, bool allow_link) {
        if (auto r = place(e, p, allow_link); !r) return std::unexpected(r.error());
        mode_rule(e, p);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> merge_branch(const FileEntry& e, const Prepared& p) {
        fs::path target = target_path(e);
        struct stat sb {};
        if (target_kind(target, sb) != TargetKind::Present) return placed(e, p, false);
        if (auto ok = blob_checked(e, p); !ok) return std::unexpected(ok.error());
        auto player = files::read_file(target);
        auto build = files::read_file(p.blob);
        if (!player || !build || has_multiline_string(*player) || has_multiline_string(*build)) {
            eprintln(fmt::format("[launch_v2] {} не удалось слить по ключам — кладём файл сборки", e.path));
            return placed(e, p, false);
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
        mode_rule(e, p);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> seed_branch(const FileEntry& e, const Prepared& p,
                                            const std::string* recorded) {
        std::string keep = recorded ? *recorded : e.sha256_hex;
        fs::path target = target_path(e);
        switch (kind_of(p.found, p.target)) {
            case TargetKind::Missing:
                return placed(e, p, false);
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
        auto b = normalized_config_hash(e.path, p.blob);
        if (a && b && *a == *b) return e.sha256_hex;
        return placed(e, p, false);
    }

    LaunchExpected<std::string> update_branch(const FileEntry& e, const Prepared& p,
                                              const std::string* recorded) {
        bool allow_link = !is_hash_verified_path(e.path);
        // A link in the target's place makes the hard link fail: the copy's rename replaces it.
        if (kind_of(p.found, p.target) != TargetKind::Present) return placed(e, p, allow_link);
        const struct stat& sb = p.target;
        std::string ls = lower_slashes(e.path);
        bool by_hash = is_player_owned_file(e.path) || ls == "config/bcc-common.json" ||
                       ls == "config/bcc-common.toml" ||
                       (reconcile_ && is_overlay_config_path(e.path, e.size_bytes));
        if (by_hash) {
            auto have = hash_file(target_path(e));
            if (have && text::ascii_iequal(*have, e.sha256_hex)) return e.sha256_hex;
        } else {
            uint64_t want = static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0));
            if (static_cast<uint64_t>(sb.st_size) == want) {
                if (!recorded || text::ascii_iequal(*recorded, e.sha256_hex)) return e.sha256_hex;
            }
        }
        ::unlinkat(p.dir_fd, p.target_name.c_str(), 0);
        if (auto r = place(e, p, allow_link); !r) {
            if (is_player_owned_file(e.path)) {
                eprintln(
                    fmt::format("[launch_v2] не удалось обновить {}: {} — оставляем файл игрока как есть",
                                e.path, r.error().display()));
                return e.sha256_hex;
            }
            return std::unexpected(r.error());
        }
        mode_rule(e, p);
        return e.sha256_hex;
    }

    AppState& st_;
    fs::path game_;
    fs::path blobs_;
    const AppliedManifest& prev_;
    bool reconcile_;
    GameFolders folders_;
    int cache_fd_ = -1;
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
    std::vector<const FileEntry*> todo;
    std::vector<size_t> slot(entries.size(), SIZE_MAX);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entry_skipped_for_platform(entries[i], key) || last_of.at(entries[i].path) != i) continue;
        slot[i] = todo.size();
        todo.push_back(&entries[i]);
    }
    std::vector<Prepared> prepared = syncer.prepare(todo);

    SyncOutcome out;
    out.game_dir = game_dir;
    float total = static_cast<float>(std::max<size_t>(entries.size(), 1));
    for (size_t i = 0; i < entries.size(); ++i) {
        progress_set_fraction(st, static_cast<float>(i) / total);
        if (slot[i] == SIZE_MAX) continue;
        const FileEntry& e = entries[i];
        auto v = syncer.entry(e, prepared[slot[i]]);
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
