#include "commands/install/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <bit>
#include <cerrno>
#include <climits>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/install/blob_cache.hpp"
#include "commands/install/build_files.hpp"
#include "commands/install/download_worker.hpp"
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
    auto opened_in = files::HeldFile::open(source, O_RDONLY | O_CLOEXEC);
    if (!opened_in) return fail(os_error_text(opened_in.error()));
    auto opened_out = files::HeldFile::open(dest, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (!opened_out) return fail(os_error_text(opened_out.error()));
    files::HeldFile& in = *opened_in;
    files::HeldFile& out = *opened_out;
    for (;;) {
        ssize_t n = ::copy_file_range(in.fd(), nullptr, out.fd(), nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return out.close();
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return fail(os_error_text(errno));
    }
    // No copy in the kernel between these two: through a buffer.
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(in.fd(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(os_error_text(errno));
        if (r == 0) return out.close();
        CV_TRY_VOID(files::write_all(out.fd(), std::string_view(buf, static_cast<size_t>(r))));
    }
}

// Puts the finished temporary file in the destination's place; the temporary file never
// outlives a failure.
LaunchStatus rename_over(const fs::path& tmp, const fs::path& destination) {
    auto r = files::rename_entry(tmp, destination);
    if (r) return {};
    ::unlink(tmp.c_str());
    return launch_fail(LaunchError::io(fmt::format("rename {} -> {}: {}", path_text(tmp),
                                                   path_text(destination), os_error_text(r.error()))));
}

// The target as the branches see it: a symbolic link is not a file the launcher reads through.
enum class TargetKind { Missing, Link, Present };
TargetKind kind_of(bool found, mode_t mode) {
    if (!found) return TargetKind::Missing;
    if (S_ISLNK(mode)) return TargetKind::Link;
    return TargetKind::Present;
}
TargetKind target_kind(const fs::path& p, struct stat& sb) {
    return kind_of(::lstat(p.c_str(), &sb) == 0, sb.st_mode);
}

// Whether a part of a path names a file below its folder (not the folder itself or its parent).
// The build's paths are judged before the walk; no such part reaches the system all the same.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != "..";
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
        if (auto held = files::HeldFile::open(root_, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
            root_dir_ = std::move(*held);
        else
            root_errno_ = held.error();
    }
    GameFolders(const GameFolders&) = delete;
    GameFolders& operator=(const GameFolders&) = delete;

    // The folder `dirs` (a checked relative path, "" for the game folder itself), made when
    // missing. Answers a descriptor to work relative to, and whether names below it must carry
    // `dirs` in front (the folder is not kept open).
    struct Where {
        int fd = -1;
        bool via_root = false;
        bool made = false;  // made by this run, so nothing lies in it yet
    };
    LaunchExpected<Where> folder(std::string_view dirs) {
        if (!root_dir_.valid())
            return launch_fail(
                LaunchError::io(fmt::format("open {}: {}", path_text(root_), os_error_text(root_errno_))));
        if (dirs.empty()) return Where{root_dir_.fd(), false};
        if (auto it = open_.find(dirs); it != open_.end())
            return Where{it->second.fd.fd(), false, it->second.made};
        if (auto it = checked_.find(dirs); it != checked_.end())
            return Where{root_dir_.fd(), true, it->second};
        size_t slash = dirs.rfind('/');
        Where parent{root_dir_.fd(), false};
        std::string_view name = dirs;
        if (slash != std::string_view::npos) {
            parent = CV_TRY(folder(dirs.substr(0, slash)));
            name = dirs.substr(slash + 1);
        }
        if (!plain_name(name))
            return launch_fail(
                LaunchError::io(fmt::format("файл сборки вне папки игры: {}", lossy_utf8(dirs))));
        std::string at = parent.via_root ? std::string(dirs) : std::string(name);
        bool made = false;
        files::HeldFile held = paths::open_dir_at(parent.fd, at.c_str(), true, 0777, &made);
        if (!held.valid()) {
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
            int fd = held.fd();
            open_.emplace(std::string(dirs), Open{std::move(held), made});
            return Where{fd, false, made};
        }
        checked_.emplace(std::string(dirs), made);
        return Where{root_dir_.fd(), true, made};
    }

  private:
    struct Open {
        files::HeldFile fd;
        bool made = false;
    };

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    fs::path root_;
    files::HeldFile root_dir_;
    int root_errno_ = 0;
    std::unordered_map<std::string, Open, Hash, std::equal_to<>> open_;
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> checked_;
};

// One entry as the run prepares it before placing anything: where its blob and its target lie,
// the target's metadata only as far as the branches read it. Builds list thousands of entries:
// nothing is allocated per entry, the blob's name is the end of the entry's own hash.
struct Prepared {
    const FileEntry* entry = nullptr;
    std::unique_ptr<LaunchError> failure;   // the entry's own failure, reported at its turn
    const char* target_name = nullptr;      // relative to dir_fd: the end of the entry's own path
    const std::string* recorded = nullptr;  // the previous record's value for the path
    off_t target_size = 0;
    int fan = -1;  // the blob's fan-out folder
    int dir_fd = -1;
    mode_t target_mode = 0;
    bool found = false;          // the target's metadata (not following a link) as first seen
    bool shared = false;         // the target has other names
    bool young = false;          // a shared target's modification time says "used lately"
    bool in_new_folder = false;  // its folder was made by this run, so nothing lies there yet
    bool linked = false;         // placed ahead of its turn
    std::string_view sha() const { return entry->sha256_hex; }
    // The blob's name within its fan-out folder.
    const char* blob_rest() const { return entry->sha256_hex.c_str() + 2; }
    void fail(LaunchError e) { failure = std::make_unique<LaunchError>(std::move(e)); }
    void saw(const struct stat& sb) {
        target_mode = sb.st_mode;
        shared = sb.st_nlink > 1;
        target_size = sb.st_size;
        young = shared && S_ISREG(sb.st_mode) && blob_is_young(SweptFile{sb.st_size, sb.st_mtim});
    }
};

// Calls fn(i) for every i below n, side by side in runs of `run`: handing out one stat at a time
// cost the threads more than the stat.
template <class Fn>
void side_by_side(size_t n, size_t run, Fn&& fn) {
    runtime::parallel_for((n + run - 1) / run, [&](size_t k) {
        for (size_t i = k * run, end = std::min(n, i + run); i < end; ++i) fn(i);
    });
}
constexpr size_t kCallsPerRun = 32;

// The distinct blobs of the entries, in order of first use: `first` holds each blob's first entry,
// `of` each entry's blob. One open table of entry numbers, made once.
struct DistinctBlobs {
    std::vector<uint32_t> first, of;
    explicit DistinctBlobs(const std::vector<Prepared>& out) : of(out.size(), 0) {
        constexpr uint32_t kFree = UINT32_MAX;
        std::vector<uint32_t> table(std::bit_ceil(std::max<size_t>(2 * out.size(), 2)), kFree);
        size_t mask = table.size() - 1;
        for (size_t i = 0; i < out.size(); ++i) {
            if (out[i].failure) continue;
            std::string_view sha = out[i].sha();
            size_t at = std::hash<std::string_view>{}(sha)&mask;
            while (table[at] != kFree && out[first[table[at]]].sha() != sha) at = (at + 1) & mask;
            if (table[at] == kFree) {
                table[at] = static_cast<uint32_t>(first.size());
                first.push_back(static_cast<uint32_t>(i));
            }
            of[i] = table[at];
        }
    }
};

class Syncer {
  public:
    Syncer(AppState& st, const fs::path& game, const fs::path& blobs, const AppliedManifest& prev)
        : st_(st), game_(game), blobs_(blobs), prev_(prev), reconcile_(prev.version == 0), folders_(game) {}

    bool reconcile() const { return reconcile_; }

    // Looks at every target and every blob once, side by side, and hashes the blobs that will be
    // placed and that this process has not checked yet, largest first: the hashing is the cost
    // of a first placement. The placing itself stays in manifest order. The list was judged
    // whole before (every path relative and inside the game folder, every hash well formed).
    std::vector<Prepared> prepare(const std::vector<const FileEntry*>& todo) {
        std::vector<Prepared> out(todo.size());
        std::string_view last_dirs;
        std::optional<LaunchExpected<GameFolders::Where>> where;
        for (size_t i = 0; i < todo.size(); ++i) {
            const FileEntry& e = *todo[i];
            Prepared& p = out[i];
            p.entry = &e;
            if (auto fan = blob_fan(e.sha256_hex, p); !fan) {
                p.fail(fan.error());
                continue;
            }
            size_t slash = e.path.rfind('/');
            std::string_view dirs =
                slash == std::string::npos ? std::string_view() : std::string_view(e.path).substr(0, slash);
            // Entries come folder by folder: the folder's lookup is taken once per run of them.
            if (!where || dirs != last_dirs) where = folders_.folder(dirs);
            last_dirs = dirs;
            if (!*where) {
                p.fail(where->error());
                continue;
            }
            std::string_view name =
                std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1);
            if (!plain_name(name)) {
                p.fail(LaunchError::io(fmt::format("файл сборки вне папки игры: {}", lossy_utf8(e.path))));
                continue;
            }
            const GameFolders::Where& at = **where;
            p.dir_fd = at.fd;
            p.target_name = e.path.c_str() + (at.via_root || slash == std::string::npos ? 0 : slash + 1);
            p.in_new_folder = at.made;
        }
        // A folder this run made holds nothing yet: its targets need no look.
        std::vector<uint32_t> look;
        for (size_t i = 0; i < todo.size(); ++i)
            if (!out[i].failure && !out[i].in_new_folder) look.push_back(static_cast<uint32_t>(i));
        side_by_side(look.size(), kCallsPerRun, [&](size_t k) {
            Prepared& p = out[look[k]];
            struct stat sb {};
            p.found = ::fstatat(p.dir_fd, p.target_name, &sb, AT_SYMLINK_NOFOLLOW) == 0;
            if (p.found) p.saw(sb);
        });
        // One look per blob, however many entries share it; a blob some entry will probably
        // place is checked.
        DistinctBlobs blobs(out);
        std::vector<char> check(blobs.first.size(), 0);
        for (size_t i = 0; i < todo.size(); ++i) {
            Prepared& p = out[i];
            if (p.failure) continue;
            if (auto it = prev_.files.find(todo[i]->path); it != prev_.files.end()) p.recorded = &it->second;
            if (may_place(*todo[i], p)) check[blobs.of[i]] = 1;
        }
        // A missing target that is the blob itself, hard-linked, depends on no other entry: it is
        // linked right after its blob's hash matched, while the blob is still open, or else side
        // by side after the hashing. Whatever does not link here takes its turn as usual.
        std::vector<char> link_ahead(todo.size(), 0);
        bool any_link = false;
        for (size_t i = 0; i < todo.size(); ++i) {
            link_ahead[i] = !out[i].failure && !out[i].found && plain_link(*todo[i]);
            any_link = any_link || link_ahead[i];
        }
        std::vector<std::string_view> hashes;
        hashes.reserve(blobs.first.size());
        for (uint32_t i : blobs.first) hashes.push_back(out[i].sha());
        // The records as they stand now: the links side by side below test them without the lock.
        std::vector<BlobStamp> stamps;
        std::vector<BlobLook> looks = blob_looks(st_, blobs_, hashes, check, any_link ? &stamps : nullptr);
        // Hashing comes first, largest blob first. A relaunch finds its targets placed by hard
        // link: the target's look, taken above, shows the blob's own time, so a young one costs
        // no look of its own (and no record: the next look costs nothing either).
        std::vector<uint32_t> hash, refresh;
        for (size_t k = 0; k < blobs.first.size(); ++k) {
            const Prepared& p = out[blobs.first[k]];
            if (looks[k] == BlobLook::Hash)
                hash.push_back(static_cast<uint32_t>(k));
            else if (looks[k] == BlobLook::Refresh && !(p.young && holds_blob_link(*p.entry, p)))
                refresh.push_back(static_cast<uint32_t>(k));
        }
        std::stable_sort(hash.begin(), hash.end(), [&](uint32_t a, uint32_t b) {
            return std::max<int64_t>(todo[blobs.first[a]]->size_bytes, 0) >
                   std::max<int64_t>(todo[blobs.first[b]]->size_bytes, 0);
        });
        runtime::parallel_for(hash.size(), [&](size_t d) {
            size_t i = blobs.first[hash[d]];
            Prepared& p = out[i];
            std::string key = blob_key(p);
            if (!link_ahead[i]) return look_at_blob(st_, p.fan, p.blob_rest(), key, p.sha(), BlobLook::Hash);
            auto fd = files::HeldFile::open_at(p.fan, p.blob_rest(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            struct stat held {};
            if (fd && verify_open_blob(st_, fd->fd(), key, p.sha(), nullptr, &held) && held.st_ino != 0)
                p.linked = link_checked_blob(p, held);
        });
        // A blob whose time already says "used lately" is only noted, all of them at once after
        // the walk: one lock per blob made the threads wait for each other.
        std::vector<char> young(refresh.size(), 0);
        side_by_side(refresh.size(), kCallsPerRun, [&](size_t d) {
            Prepared& p = out[blobs.first[refresh[d]]];
            struct stat sb {};
            if (::fstatat(p.fan, p.blob_rest(), &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode))
                return;
            SweptFile now{sb.st_size, sb.st_mtim};
            if (blob_is_young(now)) {
                young[d] = 1;
                return;
            }
            refresh_blob_time(st_, p.fan, p.blob_rest(), blob_key(p), &now);
        });
        std::vector<std::string> young_keys;
        for (size_t d = 0; d < refresh.size(); ++d)
            if (young[d]) young_keys.push_back(blob_key(out[blobs.first[refresh[d]]]));
        note_blobs_refreshed(st_, std::move(young_keys));
        std::vector<uint32_t> links;
        for (size_t i = 0; i < todo.size(); ++i)
            if (link_ahead[i] && !out[i].linked) links.push_back(static_cast<uint32_t>(i));
        // The blob's state after its new link, recorded for all links at once. The links go side
        // by side though most of a build shares one folder: one thread per target folder took about
        // twice as long as a thread per processor.
        std::vector<std::pair<std::string_view, BlobStamp>> fresh(links.size());
        side_by_side(links.size(), kCallsPerRun, [&](size_t k) {
            Prepared& p = out[links[k]];
            struct stat sb {};
            if (::fstatat(p.fan, p.blob_rest(), &sb, AT_SYMLINK_NOFOLLOW) != 0) return;
            // A record made after the looks (a hash above) is read under the lock.
            if (!stamp_matches(stamps[blobs.of[links[k]]], sb) && !stamp_holds(st_, blob_key(p), sb)) return;
            struct stat now {};
            p.linked = link_matching(p, sb, now);
            if (p.linked) fresh[k] = {p.sha(), stamp_of(now)};
        });
        std::erase_if(fresh, [](const auto& f) { return f.first.empty(); });
        note_stamps(st_, blobs_, fresh);
        return out;
    }

    LaunchExpected<std::string> entry(const FileEntry& e, Prepared& p) {
        if (p.failure) return launch_fail(*p.failure);
        if (p.linked) {
            mode_rule(e, p);
            return e.sha256_hex;
        }
        if (e.player_keys && !e.player_keys->empty()) return merge_branch(e, p);
        if (e.seed.value_or(is_player_owned_file(e.path))) return seed_branch(e, p, p.recorded);
        return update_branch(e, p, p.recorded);
    }

  private:
    // The blob's fan-out folder; a fan-out folder that is missing leaves the blob missing, one
    // that is a link or no folder is refused.
    LaunchStatus blob_fan(std::string_view sha, Prepared& p) {
        if (sha.size() <= 2 || !text::is_hex(sha))
            return launch_fail(LaunchError::io(fmt::format("некорректный sha_hex: {}", sha)));
        // The fan-out folder is named by the hash's first two characters: no name is built.
        int err = 0;
        p.fan = blobs_.fan(sha, &err);
        if (p.fan >= 0 || err == ENOENT) return {};
        std::string two(sha.substr(0, 2));
        fs::path fan = blobs_.path() / two;
        struct stat sb {};
        bool link = ::fstatat(blobs_.fd(), two.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
        return launch_fail(LaunchError::io(
            link ? fmt::format("mkdir {}: символическая ссылка — не идём по ней", path_text(fan))
                 : fmt::format("mkdir {}: {}", path_text(fan), os_error_text(err))));
    }

    // Whether the entry goes through the update branch and a placement there is a hard link.
    static bool plain_link(const FileEntry& e) {
        if (e.player_keys && !e.player_keys->empty()) return false;
        if (e.seed.value_or(is_player_owned_file(e.path))) return false;
        return !is_hash_verified_path(e.path);
    }

    // Whether the target looks like a hard link of the entry's blob: a regular file with other
    // names, of the entry's size, where the update branch would have linked it. Only the blob's
    // time is judged by it: a file that merely looks so leaves that blob's time unrefreshed for
    // this run, which costs at worst a fetch again once the sweep finds it old.
    static bool holds_blob_link(const FileEntry& e, const Prepared& p) {
        return p.found && S_ISREG(p.target_mode) && p.shared &&
               static_cast<uint64_t>(p.target_size) ==
                   static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0)) &&
               plain_link(e);
    }

    // Whether the entry's turn will probably place its blob: its target is missing, a link, or
    // not what the record says. The turn itself decides; this only picks the blobs to check ahead.
    bool may_place(const FileEntry& e, const Prepared& p) const {
        if (kind_of(p.found, p.target_mode) != TargetKind::Present) return true;
        if (static_cast<uint64_t>(p.target_size) != static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0)))
            return true;
        return p.recorded && !text::ascii_iequal(*p.recorded, e.sha256_hex);
    }

    fs::path target_path(const FileEntry& e) const { return game_ / e.path; }

    // The blob's path, the key of its records.
    std::string blob_key(const Prepared& p) const {
        std::string key;
        blobs_.key_into(key, p.sha());
        return key;
    }

    LaunchStatus blob_checked(const FileEntry& e, const Prepared& p) {
        return ensure_blob_verified_at(st_, p.fan, p.blob_rest(), blob_key(p), e.sha256_hex);
    }

    // A new link changes the blob's change time: the content is the one just checked, and the
    // link shows the blob as it is now.
    bool link_blob(const Prepared& p) {
        if (::linkat(p.fan, p.blob_rest(), p.dir_fd, p.target_name, 0) != 0) return false;
        struct stat sb {};
        if (::fstatat(p.dir_fd, p.target_name, &sb, AT_SYMLINK_NOFOLLOW) == 0)
            note_stamp(st_, blob_key(p), sb);
        return true;
    }

    // The same for a blob whose checked state is `checked`: the link is kept only when it is that
    // very file, so a blob put in the name's place meanwhile is never placed unchecked. `now` gets
    // the blob's state after the link, for the caller to record.
    bool link_matching(const Prepared& p, const struct stat& checked, struct stat& now) {
        if (::linkat(p.fan, p.blob_rest(), p.dir_fd, p.target_name, 0) != 0) return false;
        if (::fstatat(p.dir_fd, p.target_name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != checked.st_dev || now.st_ino != checked.st_ino) {
            ::unlinkat(p.dir_fd, p.target_name, 0);
            return false;
        }
        return true;
    }
    bool link_checked_blob(const Prepared& p, const struct stat& checked) {
        struct stat now {};
        if (!link_matching(p, checked, now)) return false;
        note_stamp(st_, blob_key(p), now);
        return true;
    }

    // Only a blob whose content is known to match its hash is placed.
    LaunchStatus place(const FileEntry& e, const Prepared& p, bool allow_link) {
        if (auto ok = blob_checked(e, p); !ok) return ok;
        if (allow_link && link_blob(p)) return {};
        return place_file(st_, blob_key(p), target_path(e), false);
    }

    // A linked target is the blob itself: it keeps the blob's sealed mode, with execute bits when
    // asked; a copy belongs to the folder and gets 0755.
    void mode_rule(const FileEntry& e, const Prepared& p) {
        if (!e.executable) return;
        struct stat sb {};
        if (::fstatat(p.dir_fd, p.target_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(sb.st_mode)) return;
        struct stat bb {};
        if (::fstatat(p.fan, p.blob_rest(), &bb, 0) == 0 && bb.st_dev == sb.st_dev &&
            bb.st_ino == sb.st_ino) {
            // The mode change changes the shared change time: a record that held still holds.
            bool verified = stamp_holds(st_, blob_key(p), bb);
            if (::fchmodat(p.dir_fd, p.target_name, kExecutableBlobMode, 0) == 0 && verified &&
                ::fstatat(p.dir_fd, p.target_name, &sb, AT_SYMLINK_NOFOLLOW) == 0)
                note_stamp(st_, blob_key(p), sb);
        } else {
            ::fchmodat(p.dir_fd, p.target_name, 0755, 0);
        }
    }

    LaunchExpected<std::string> placed(const FileEntry& e, const Prepared& p, bool allow_link) {
        CV_TRY_VOID(place(e, p, allow_link));
        mode_rule(e, p);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> merge_branch(const FileEntry& e, const Prepared& p) {
        fs::path target = target_path(e);
        struct stat sb {};
        if (target_kind(target, sb) != TargetKind::Present) return placed(e, p, false);
        CV_TRY_VOID(blob_checked(e, p));
        auto player = files::read_file(target);
        auto build = files::read_file(blob_key(p));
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
        CV_TRY_VOID(rename_over(tmp, target));
        mode_rule(e, p);
        return e.sha256_hex;
    }

    LaunchExpected<std::string> seed_branch(const FileEntry& e, const Prepared& p,
                                            const std::string* recorded) {
        std::string keep = recorded ? *recorded : e.sha256_hex;
        fs::path target = target_path(e);
        switch (kind_of(p.found, p.target_mode)) {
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
            } else if (auto old_blob = blob_path_in(blobs_.path(), *recorded);
                       old_blob && path_exists(*old_blob)) {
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
        auto b = normalized_config_hash(e.path, blob_key(p));
        if (a && b && *a == *b) return e.sha256_hex;
        return placed(e, p, false);
    }

    LaunchExpected<std::string> update_branch(const FileEntry& e, const Prepared& p,
                                              const std::string* recorded) {
        // A link in the target's place makes the hard link fail: the copy's rename replaces it.
        if (kind_of(p.found, p.target_mode) != TargetKind::Present)
            return placed(e, p, !is_hash_verified_path(e.path));
        constexpr std::string_view kBccJson = "config/bcc-common.json", kBccToml = "config/bcc-common.toml";
        bool bcc = false;
        if (e.path.size() == kBccJson.size()) {
            std::string ls = lower_slashes(e.path);
            bcc = ls == kBccJson || ls == kBccToml;
        }
        bool by_hash = is_player_owned_file(e.path) || bcc ||
                       (reconcile_ && is_overlay_config_path(e.path, e.size_bytes));
        if (by_hash) {
            auto have = hash_file(target_path(e));
            if (have && text::ascii_iequal(*have, e.sha256_hex)) return e.sha256_hex;
        } else {
            uint64_t want = static_cast<uint64_t>(std::max<int64_t>(e.size_bytes, 0));
            if (static_cast<uint64_t>(p.target_size) == want) {
                if (!recorded || text::ascii_iequal(*recorded, e.sha256_hex)) return e.sha256_hex;
            }
        }
        ::unlinkat(p.dir_fd, p.target_name, 0);
        if (auto r = place(e, p, !is_hash_verified_path(e.path)); !r) {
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
    BlobFolders blobs_;
    const AppliedManifest& prev_;
    bool reconcile_;
    GameFolders folders_;
};

// Whether every key of `a` is a key of `b`; both are in key order.
bool keys_within(const AppliedFiles& a, const AppliedFiles& b) {
    if (a.size() > b.size()) return false;
    auto it = b.begin();
    for (const auto& [k, v] : a) {
        while (it != b.end() && it->first < k) ++it;
        if (it == b.end() || it->first != k) return false;
        ++it;
    }
    return true;
}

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
    return rename_over(tmp, destination);
}

LaunchExpected<SyncOutcome> sync_into_game_dir(AppState& st, const GameFolder& folder,
                                               const fs::path& blob_dir, const CheckedBuild& build,
                                               const AppliedManifest* previous) {
    // The build was judged whole before anything was fetched: a refused manifest never gets here.
    const fs::path& game_dir = folder.path();
    const fs::path record_path = folder.record_path();
    const std::vector<FileEntry>& entries = build.files();
    const size_t game_dir_bytes = path_text(game_dir).size();
    for (const auto& e : entries)
        if (game_dir_bytes + 1 + e.path.size() >= PATH_MAX)
            return launch_fail(LaunchError::io(
                fmt::format("файл сборки вне папки игры: путь {} слишком длинный для папки {}",
                            lossy_utf8(e.path), path_text(game_dir))));
    // The same path listed twice: only the later entry is placed, so disk and record agree.
    std::unordered_map<std::string_view, size_t> last_of;
    for (size_t i = 0; i < entries.size(); ++i) last_of[entries[i].path] = i;
    if (auto made =
            paths::real_dir_beneath(game_dir.parent_path(), game_dir.filename(), true, paths::Links::Own);
        !made)
        return launch_fail(LaunchError::io(made.error()));
    std::optional<AppliedManifest> read;
    if (!previous) previous = &read.emplace(CV_TRY(read_applied_manifest_at(record_path)));
    Syncer syncer(st, game_dir, blob_dir, *previous);
    if (syncer.reconcile())
        eprintln(fmt::format("[launch_v2] {}: разовая сверка оверлеев по хешу (манифест прошлого поколения)",
                             folder.label()));
    std::vector<const FileEntry*> todo;
    std::vector<size_t> slot(entries.size(), SIZE_MAX);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (last_of.at(entries[i].path) != i) continue;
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

    // Both are in key order: one pass, this run's value first. When this run visited every path
    // of the record before (always with none, and on a relaunch), this run's values are the
    // record.
    AppliedFiles merged;
    const AppliedFiles* record = &out.applied;
    if (!keys_within(previous->files, out.applied)) {
        auto old = previous->files.begin();
        for (const auto& [k, v] : out.applied) {
            for (; old != previous->files.end() && old->first < k; ++old)
                merged.emplace_hint(merged.end(), *old);
            if (old != previous->files.end() && old->first == k) ++old;
            merged.emplace_hint(merged.end(), k, v);
        }
        for (; old != previous->files.end(); ++old) merged.emplace_hint(merged.end(), *old);
        record = &merged;
    }
    CV_TRY_VOID(write_applied_manifest_at(st, record_path, *record));
    return out;
}

LaunchExpected<SyncOutcome> sync_build_into_instance(AppState& st, const GameFolder& folder,
                                                     const CheckedBuild& build,
                                                     const AppliedManifest* previous) {
    auto blobs = blob_cache_dir(st);
    if (!blobs) return launch_fail(LaunchError::io(blobs.error()));
    return sync_into_game_dir(st, folder, *blobs, build, previous);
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
