#include "commands/install/blob_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "commands/install/build_files.hpp"
#include "commands/install/state_records.hpp"
#include "core/data_dir.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

Result<fs::path> blob_cache_dir(AppState& st, bool create) {
    return data_subdir(st, "cache/blobs", create);
}

Result<fs::path> jre_cache_dir(AppState& st, bool create) {
    return data_subdir(st, "cache/jre", create);
}

std::string blob_name(std::string_view h) {
    if (h.size() <= 2 || !text::is_hex(h)) return {};
    std::string name;
    name.reserve(h.size() + 1);
    name.append(h.substr(0, 2)).append(1, '/').append(h.substr(2));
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
    auto name = checked_blob_name(h);
    if (!name) return std::unexpected(name.error());
    // A planted link in place of the fan-out folder would take writes, seals and removals away.
    if (auto dir = files::real_dir_beneath(cache_dir, name->substr(0, 2), false); !dir)
        return launch_fail(LaunchError::io(dir.error()));
    return cache_dir / *name;
}

LaunchExpected<fs::path> blob_path(AppState& st, std::string_view h) {
    // The hash is judged before the cache folder, so a bad hash is reported as such.
    auto name = checked_blob_name(h);
    if (!name) return std::unexpected(name.error());
    auto dir = blob_cache_dir(st);
    if (!dir) return launch_fail(LaunchError::io(dir.error()));
    return blob_path_in(*dir, h);
}

namespace {

using SysClock = std::chrono::system_clock;

SysClock::time_point mtime_of(const struct stat& s) {
    return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
        std::chrono::seconds(s.st_mtim.tv_sec) + std::chrono::nanoseconds(s.st_mtim.tv_nsec)));
}

bool is_part_name(const char* name) {
    std::string_view n(name);
    return n.find(".part") != std::string_view::npos && text::is_valid_utf8(n);
}

constexpr int kSubfolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Sweeps the folder open at `dir_fd` (the descriptor is taken over and closed). With `subfolders`
// given, the names of the folders found go there instead of being swept here.
void sweep_fd(int dir_fd, SysClock::time_point now, int depth,
              std::vector<std::string>* subfolders = nullptr) {
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            if (depth >= 64) continue;
            if (subfolders) {
                subfolders->emplace_back(name);
                continue;
            }
            int sub = openat(dirfd(d), e->d_name, kSubfolderFlags);
            if (sub >= 0) sweep_fd(sub, now, depth + 1);
            continue;
        }
        if (type != DT_REG) continue;  // links, sockets, devices stay
        if (!have_stat && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        SysClock::time_point modified = mtime_of(st);
        if (modified > now) continue;
        auto age = now - modified;
        bool part = is_part_name(e->d_name);
        auto limit = part ? kPartFileMaxAge : kBlobMaxAge;
        if (age > limit || (part && files::temp_of_ended_process(name, "part")))
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

}  // namespace

void sweep_blob_cache(const fs::path& folder, SysClock::time_point now) {
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // The cache fans out into 256 folders: sweep them side by side, the walk is all system calls.
    int base = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the listing closes its own descriptor
    std::vector<std::string> subfolders;
    sweep_fd(fd, now, 0, &subfolders);
    if (base < 0) return;
    runtime::parallel_for(subfolders.size(), [&](size_t i) {
        int sub = openat(base, subfolders[i].c_str(), kSubfolderFlags);
        if (sub >= 0) sweep_fd(sub, now, 1);
    });
    close(base);
}

namespace {

bool same_stamp(const BlobStamp& a, const struct stat& s) {
    return a.dev == s.st_dev && a.ino == s.st_ino && a.size == s.st_size &&
           a.ctime.tv_sec == s.st_ctim.tv_sec && a.ctime.tv_nsec == s.st_ctim.tv_nsec;
}

}  // namespace

void note_verified_blob(AppState& st, const fs::path& blob) {
    struct stat s {};
    if (::lstat(blob.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    if ((s.st_mode & 0222) != 0) {
        ::chmod(blob.c_str(), s.st_mode & 0555);
        if (::lstat(blob.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return;
    }
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    v.by_path[blob.native()] = BlobStamp{s.st_dev, s.st_ino, s.st_size, s.st_ctim};
}

bool blob_still_verified(AppState& st, const fs::path& blob) {
    struct stat s {};
    if (::lstat(blob.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
    auto& v = st.get<VerifiedBlobs>();
    std::lock_guard lk(v.m);
    auto it = v.by_path.find(blob.native());
    return it != v.by_path.end() && same_stamp(it->second, s);
}

LaunchStatus ensure_blob_verified(AppState& st, const fs::path& blob, std::string_view sha_hex) {
    struct stat s {};
    if (::lstat(blob.c_str(), &s) != 0) return {};
    if (blob_still_verified(st, blob)) return {};
    // Sealed before hashing, so no write of ours or a tool's can slip in between.
    std::optional<std::string> digest;
    if (S_ISREG(s.st_mode)) {
        if ((s.st_mode & 0222) != 0) ::chmod(blob.c_str(), s.st_mode & 0555);
        digest = sha256_file_hex(blob);
    }
    if (digest && text::ascii_iequal(*digest, sha_hex)) {
        note_verified_blob(st, blob);
        return {};
    }
    if (::unlink(blob.c_str()) == 0) {
        auto& v = st.get<VerifiedBlobs>();
        std::lock_guard lk(v.m);
        ++v.damaged_removed;
    }
    return launch_fail(LaunchError::io(fmt::format(
        "файл кэша {} повреждён (ожидали sha256 {}, получили {}) — он удалён и будет скачан заново при "
        "следующем запуске",
        path_text(blob), sha_hex, digest.value_or("не читается"))));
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
