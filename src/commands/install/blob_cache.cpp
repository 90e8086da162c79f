#include "commands/install/blob_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "commands/install/build_files.hpp"
#include "commands/install/state_records.hpp"
#include "core/data_dir.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

Result<fs::path> blob_cache_dir(AppState& st, bool create) {
    return data_subdir(st, "cache/blobs", create);
}

Result<fs::path> jre_cache_dir(AppState& st, bool create) {
    return data_subdir(st, "cache/jre", create);
}

bool blob_name_into(std::string& out, std::string_view h) {
    out.clear();
    if (h.size() <= 2 || !text::is_hex(h)) return false;
    out.append(h.substr(0, 2)).append(1, '/').append(h.substr(2));
    return true;
}

std::string blob_name(std::string_view h) {
    std::string name;
    blob_name_into(name, h);
    return name;
}

namespace {

LaunchExpected<std::string> checked_blob_name(std::string_view h) {
    std::string name = blob_name(h);
    if (name.empty()) return launch_fail(LaunchError::io(fmt::format("некорректный sha_hex: {}", h)));
    return name;
}

}  // namespace

LaunchExpected<fs::path> blob_path_in(const fs::path& cache_dir, std::string_view h) {
    auto name = CV_TRY(checked_blob_name(h));
    // A planted link in place of the fan-out folder would take writes, seals and removals away.
    if (auto dir = paths::real_dir_beneath(cache_dir, name.substr(0, 2), false); !dir)
        return launch_fail(LaunchError::io(dir.error()));
    return cache_dir / name;
}

LaunchExpected<fs::path> blob_path(AppState& st, std::string_view h) {
    // The hash is judged before the cache folder, so a bad hash is reported as such.
    auto name = CV_TRY(checked_blob_name(h));
    auto dir = blob_cache_dir(st);
    if (!dir) return launch_fail(LaunchError::io(dir.error()));
    return blob_path_in(*dir, h);
}

BlobFolders::BlobFolders(const fs::path& cache) : path_(cache) {
    if (auto held = files::HeldFile::open(cache, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
        cache_ = std::move(*held);
    else
        cache_errno_ = held.error();
}

int BlobFolders::fan(std::string_view name, int* err) {
    if (cache_.fd() < 0 || name.size() < 3) {
        if (err) *err = cache_.fd() < 0 ? cache_errno_ : EINVAL;
        return -1;
    }
    std::string two(name.substr(0, 2));
    std::lock_guard lk(m_);
    auto it = fans_.find(two);
    if (it == fans_.end()) {
        files::HeldFile fan = paths::open_dir_at(cache_.fd(), two.c_str(), false);
        int fan_err = fan.valid() ? 0 : errno;
        it = fans_.emplace(std::move(two), Fan{std::move(fan), fan_err}).first;
    }
    if (err) *err = it->second.err;
    return it->second.fd.fd();
}

std::string BlobFolders::key(const std::string& name) const {
    // As the path's own join writes it, in one allocation.
    const std::string& base = path_.native();
    std::string k;
    k.reserve(base.size() + 1 + name.size());
    k += base;
    if (!k.empty() && k.back() != '/') k.push_back('/');
    k += name;
    return k;
}

void BlobFolders::key_into(std::string& out, std::string_view sha_hex) const {
    const std::string& base = path_.native();
    out.assign(base);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(sha_hex.substr(0, 2)).append(1, '/').append(sha_hex.substr(2));
}

namespace {

using SysClock = std::chrono::system_clock;

SysClock::time_point time_of(const struct timespec& t) {
    return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

SysClock::time_point mtime_of(const struct stat& s) {
    return time_of(s.st_mtim);
}

bool is_part_name(const char* name) {
    std::string_view n(name);
    return n.find(".part") != std::string_view::npos && text::is_valid_utf8(n);
}

// Sweeps the open folder `dir`. With `subfolders` given, the names of the folders found go there
// instead of being swept here; with `kept`, the regular files left in place go there, named
// "<prefix>/<name>".
void sweep_fd(files::HeldFile dir, SysClock::time_point now, int depth,
              std::vector<std::string>* subfolders = nullptr,
              std::vector<std::pair<std::string, SweptFile>>* kept = nullptr, std::string_view prefix = {}) {
    files::FolderList list(std::move(dir));
    while (struct dirent* e = list.next()) {
        std::string_view name(e->d_name);
        unsigned char type = e->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            if (depth >= 64) continue;
            if (subfolders) {
                subfolders->emplace_back(name);
                continue;
            }
            if (auto sub = paths::open_dir_at(list.fd(), e->d_name, false); sub.valid())
                sweep_fd(std::move(sub), now, depth + 1);
            continue;
        }
        if (type != DT_REG) continue;  // links, sockets, devices stay
        if (!have_stat && fstatat(list.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        SysClock::time_point modified = mtime_of(st);
        bool part = is_part_name(e->d_name);
        auto limit = part ? kPartFileMaxAge : kBlobMaxAge;
        if (modified <= now &&
            (now - modified > limit || (part && files::temp_of_ended_process(name, "part")))) {
            unlinkat(list.fd(), e->d_name, 0);
            continue;
        }
        if (kept && !part)
            kept->emplace_back(std::string(prefix).append(1, '/').append(name),
                               SweptFile{st.st_size, st.st_mtim});
    }
}

}  // namespace

void sweep_blob_cache(const fs::path& folder, SysClock::time_point now, SweptFiles* kept) {
    files::HeldFile top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) return;
    // The cache fans out into 256 folders: sweep them side by side, the walk is all system calls.
    files::HeldFile base(fcntl(top.fd(), F_DUPFD_CLOEXEC, 0));  // the listing closes its own descriptor
    std::vector<std::string> subfolders;
    sweep_fd(std::move(top), now, 0, &subfolders);
    if (!base.valid()) return;
    std::vector<std::vector<std::pair<std::string, SweptFile>>> found(subfolders.size());
    runtime::parallel_for(subfolders.size(), [&](size_t i) {
        if (auto sub = paths::open_dir_at(base.fd(), subfolders[i].c_str(), false); sub.valid())
            sweep_fd(std::move(sub), now, 1, nullptr, kept ? &found[i] : nullptr, subfolders[i]);
    });
    base.reset();
    if (kept) {
        size_t total = kept->size();
        for (const auto& list : found) total += list.size();
        kept->reserve(total);
        for (auto& list : found)
            for (auto& [name, f] : list) kept->emplace(std::move(name), f);
    }
}

namespace {

bool same_stamp(const BlobStamp& a, const struct stat& s) {
    return a.dev == s.st_dev && a.ino == s.st_ino && a.size == s.st_size &&
           a.ctime.tv_sec == s.st_ctim.tv_sec && a.ctime.tv_nsec == s.st_ctim.tv_nsec;
}

// Reads in pieces that stay in the processor's cache between the copy and the hash: larger
// pieces took three times the system time, smaller ones only add calls.
std::span<char> hash_buffer() {
    thread_local std::vector<char> buffer(128 * 1024);
    return buffer;
}

// The digest, as hexadecimal, of the `size` bytes of the regular file open at `fd`, read from
// where it stands; none when a read failed or the bytes were not `size`. A read shorter than
// asked for is the file's end, so no read is spent on finding it; each thread keeps one stream,
// started over after every file.
std::optional<std::string> hash_open_file(int fd, off_t size) {
    thread_local crypto::Sha256Stream stream;
    std::span<char> buf = hash_buffer();
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            (void)stream.finish();
            return std::nullopt;
        }
        if (n == 0) break;
        stream.update(std::string_view(buf.data(), static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
        if (static_cast<size_t>(n) < buf.size()) break;
    }
    auto digest = stream.finish();
    if (!digest || total != static_cast<uint64_t>(size)) return std::nullopt;
    return crypto::to_hex(*digest);
}

constexpr struct timespec kTouchTimes[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};

using BlobRecords = decltype(VerifiedBlobs::by_path);

bool recent(const BlobRecord& r, std::chrono::steady_clock::time_point now) {
    return r.refreshed && now - r.refreshed_at < kBlobRefreshInterval;
}

bool refreshed_recently(VerifiedBlobs& v, const std::string& key, std::chrono::steady_clock::time_point now) {
    auto it = v.by_path.find(key);
    return it != v.by_path.end() && recent(it->second, now);
}

// A blob's record, allocated before the lock is taken: thousands of blobs are recorded side by
// side, and under the lock the map only links the record in.
BlobRecords::node_type new_record(const std::string& key) {
    BlobRecords one;
    return one.extract(one.try_emplace(key).first);
}

// The blob's record, made when missing (`made` is taken when used), under the lock.
BlobRecord& record_of(VerifiedBlobs& v, BlobRecords::node_type& made, const std::string& key) {
    if (auto it = v.by_path.find(key); it != v.by_path.end()) return it->second;
    if (made.empty()) return v.by_path[key];
    return v.by_path.insert(std::move(made)).position->second;
}

// A modification time within the interval already says "used now" to the sweep.
bool young(const struct timespec& t) {
    auto m = time_of(t);
    auto wall = SysClock::now();
    return m <= wall && wall - m < kBlobRefreshInterval;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

}  // namespace

BlobStamp stamp_of(const struct stat& s) {
    return BlobStamp{s.st_dev, s.st_ino, s.st_size, s.st_ctim};
}

bool stamp_holds(AppState& st, const std::string& key, const struct stat& s) {
    if (!S_ISREG(s.st_mode)) return false;
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    auto it = v.by_path.find(key);
    return it != v.by_path.end() && it->second.checked && same_stamp(it->second.stamp, s);
}

void note_stamp(AppState& st, const std::string& key, const struct stat& s) {
    if (!S_ISREG(s.st_mode)) return;
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    v.by_path[key].check(stamp_of(s));
}

bool stamp_matches(const BlobStamp& stamp, const struct stat& s) {
    return stamp.ino != 0 && S_ISREG(s.st_mode) && same_stamp(stamp, s);
}

void note_stamps(AppState& st, const BlobFolders& cache,
                 const std::vector<std::pair<std::string_view, BlobStamp>>& stamps) {
    if (stamps.empty()) return;
    auto& v = st.get<VerifiedBlobs>();
    std::string key;  // one buffer: a record is made only for a blob that has none
    std::lock_guard lk(v.m);
    for (const auto& [sha, stamp] : stamps) {
        cache.key_into(key, sha);
        v.by_path[key].check(stamp);
    }
}

void note_verified_blob(AppState& st, const fs::path& blob) {
    struct stat s {};
    if (::lstat(blob.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    if ((s.st_mode & 0222) != 0) {
        ::chmod(blob.c_str(), s.st_mode & 0555);
        if (::lstat(blob.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    }
    note_stamp(st, blob.native(), s);
}

void note_new_blob(AppState& st, const fs::path& blob) {
    note_verified_blob(st, blob);
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    v.by_path[blob.native()].refresh(std::chrono::steady_clock::now());
}

void refresh_blob_time(AppState& st, int dir_fd, const char* name, const std::string& key,
                       const SweptFile* seen) {
    auto& v = st.get<VerifiedBlobs>();
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(v.m);
        if (refreshed_recently(v, key, now)) return;
    }
    auto mark = [&] {
        std::lock_guard lk(v.m);
        v.by_path[key].refresh(now);
    };
    if (seen && young(seen->mtime)) return mark();
    struct stat before {};
    if (::fstatat(dir_fd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return;
    if (young(before.st_mtim)) return mark();
    bool held = stamp_holds(st, key, before);
    if (::utimensat(dir_fd, name, kTouchTimes, AT_SYMLINK_NOFOLLOW) != 0) return;
    struct stat after {};
    bool restat = held && ::fstatat(dir_fd, name, &after, AT_SYMLINK_NOFOLLOW) == 0;
    std::lock_guard lk(v.m);
    BlobRecord& r = v.by_path[key];
    r.refresh(now);
    // The time change is ours: the content checked before is still the content.
    if (restat && same_file(after, before)) r.check(stamp_of(after));
}

bool blob_is_young(const SweptFile& seen) {
    return young(seen.mtime);
}

void note_blobs_refreshed(AppState& st, std::vector<std::string> keys) {
    if (keys.empty()) return;
    auto& v = st.get<VerifiedBlobs>();
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(v.m);
    v.by_path.reserve(v.by_path.size() + keys.size());
    for (std::string& k : keys) {
        BlobRecord& r = v.by_path[std::move(k)];
        if (!recent(r, now)) r.refresh(now);
    }
}

bool verify_open_blob(AppState& st, int fd, const std::string& key, std::string_view sha_hex,
                      std::optional<std::string>* digest, struct stat* held_state) {
    if (held_state) held_state->st_ino = 0;
    struct stat s {};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode)) return false;
    auto& v = st.get<VerifiedBlobs>();
    auto now = std::chrono::steady_clock::now();
    bool was_recent = false;
    bool known = false;
    {
        std::lock_guard lk(v.m);
        if (auto it = v.by_path.find(key); it != v.by_path.end()) {
            if (it->second.checked && same_stamp(it->second.stamp, s)) {
                if (held_state) *held_state = s;
                return true;
            }
            was_recent = recent(it->second, now);
            known = true;
        }
    }
    // Sealed before hashing, so no write of ours or a tool's can slip in between.
    if ((s.st_mode & 0222) != 0 && ::fchmod(fd, s.st_mode & 0555) == 0 && ::fstat(fd, &s) != 0) return false;
    auto got = hash_open_file(fd, s.st_size);
    if (digest) *digest = got;
    if (!got || !text::ascii_iequal(*got, sha_hex)) return false;
    // The state taken before the hash is what it speaks for; a change while it was read leaves
    // no record, and the next use hashes it again. Our own time change is recorded after it.
    struct stat after {};
    bool held = ::fstat(fd, &after) == 0 && same_stamp(stamp_of(s), after);
    if (held && !was_recent && !young(after.st_mtim) && ::futimens(fd, kTouchTimes) == 0)
        held = ::fstat(fd, &after) == 0 && same_file(after, s);
    if (held && held_state) *held_state = after;
    if (!held && was_recent) return true;
    BlobRecords::node_type made;
    if (!known) made = new_record(key);
    std::lock_guard lk(v.m);
    BlobRecord& r = record_of(v, made, key);
    if (held) r.check(stamp_of(after));
    if (!was_recent) r.refresh(now);
    return true;
}

std::vector<BlobLook> blob_looks(AppState& st, const BlobFolders& cache,
                                 std::span<const std::string_view> hashes, const std::vector<char>& check,
                                 std::vector<BlobStamp>* stamps) {
    std::vector<BlobLook> out(hashes.size(), BlobLook::Nothing);
    if (stamps) stamps->assign(hashes.size(), BlobStamp{});
    auto& v = st.get<VerifiedBlobs>();
    auto now = std::chrono::steady_clock::now();
    std::string key;  // one buffer for thousands of lookups
    std::lock_guard lk(v.m);
    size_t hashed = 0;
    for (size_t i = 0; i < hashes.size(); ++i) {
        cache.key_into(key, hashes[i]);
        auto it = v.by_path.find(key);
        if (stamps && it != v.by_path.end() && it->second.checked) (*stamps)[i] = it->second.stamp;
        if (check[i] && (it == v.by_path.end() || !it->second.checked)) {
            out[i] = BlobLook::Hash;
            ++hashed;
        } else if (it == v.by_path.end() || !recent(it->second, now)) {
            out[i] = BlobLook::Refresh;
        }
    }
    // The hashes record these blobs side by side next: the map grows here, once.
    v.by_path.reserve(v.by_path.size() + hashed);
    return out;
}

void look_at_blob(AppState& st, int dir_fd, const char* name, const std::string& key,
                  std::string_view sha_hex, BlobLook look) {
    if (look == BlobLook::Refresh) return refresh_blob_time(st, dir_fd, name, key);
    if (look != BlobLook::Hash) return;
    if (auto fd = files::HeldFile::open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC))
        verify_open_blob(st, fd->fd(), key, sha_hex);
}

LaunchStatus ensure_blob_verified_at(AppState& st, int dir_fd, const char* name, const fs::path& blob,
                                     std::string_view sha_hex) {
    struct stat s {};
    if (::fstatat(dir_fd, name, &s, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (stamp_holds(st, blob.native(), s)) return {};
    std::optional<std::string> digest;
    if (S_ISREG(s.st_mode)) {
        auto fd = files::HeldFile::open_at(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd && verify_open_blob(st, fd->fd(), blob.native(), sha_hex, &digest)) return {};
    }
    // A removed blob is fetched again by this same launch, which sees the count grow; one that
    // cannot be removed fails it.
    std::string outcome = "он удалён, скачиваем его заново";
    if (::unlinkat(dir_fd, name, 0) == 0) {
        auto& v = st.get<VerifiedBlobs>();
        std::lock_guard lk(v.m);
        ++v.damaged_removed;
    } else {
        outcome = fmt::format("удалить его не удалось: {}", os_error_text(errno));
    }
    return launch_fail(
        LaunchError::io(fmt::format("файл кэша {} повреждён (ожидали sha256 {}, получили {}) — {}",
                                    path_text(blob), sha_hex, digest.value_or("не читается"), outcome)));
}

uint64_t damaged_blobs_removed(AppState& st) {
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    return v.damaged_removed;
}

bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace corvesta::install
