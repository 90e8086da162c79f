// The content-addressed blob cache: where blobs lie and the sweep of stale files; any thread
// (the sweep and hashing are blocking: run them on the blocking pool).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/app_state.hpp"
#include "core/launch_error.hpp"
#include "platform/files.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

// A blob's file as it was right after it was hashed.
struct BlobStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec ctime {};
};

// What this process knows of one blob: its file as it was right after its hash matched, and
// when this process last set its modification time. Kept small: a build has thousands of blobs.
struct BlobRecord {
    BlobStamp stamp;                                       // when `checked`
    std::chrono::steady_clock::time_point refreshed_at{};  // when `refreshed`
    bool checked = false;
    bool refreshed = false;
    void check(const BlobStamp& s) {
        stamp = s;
        checked = true;
    }
    void refresh(std::chrono::steady_clock::time_point t) {
        refreshed_at = t;
        refreshed = true;
    }
};

// AppState record: the blobs this process has hashed or refreshed, by path.
struct VerifiedBlobs {
    std::mutex m;
    std::unordered_map<std::string, BlobRecord> by_path;
    uint64_t damaged_removed = 0;  // blobs taken out of the cache because their content changed
};

// The sweep judges a blob's age in days: a blob whose time this process set within the last hour
// is not set again, so one command refreshes each blob once.
inline constexpr std::chrono::minutes kBlobRefreshInterval{60};

// <data>/cache/blobs; computed on every call, made only when `create` is set. A link or a file
// in place of "cache" or "blobs" is refused: the cache is only used through real folders.
Result<fs::path> blob_cache_dir(AppState& st, bool create = false);
// <data>/cache/jre, where unpacked Java runtimes live under their archive's sha256Hex; the same
// rules.
Result<fs::path> jre_cache_dir(AppState& st, bool create = false);

// The blob of a hash: <cache>/<first two characters>/<the rest>. Only hexadecimal digits are
// accepted (as given: a hash in capitals names another file), so a hash can never lead out
// of the cache; anything else is Io "некорректный sha_hex: {}". A link or a file in place of the
// two-character folder is refused too.
LaunchExpected<fs::path> blob_path(AppState& st, std::string_view sha_hex);
// The same under a known cache folder.
LaunchExpected<fs::path> blob_path_in(const fs::path& cache_dir, std::string_view sha_hex);
// The blob's name relative to the cache folder ("<two>/<rest>"), empty for a hash that
// `blob_path` refuses.
std::string blob_name(std::string_view sha_hex);
// The same into `out`, reusing its storage; false (and `out` empty) where blob_name is empty.
bool blob_name_into(std::string& out, std::string_view sha_hex);

// The cache folder held open for one command, with each fan-out folder opened once (never
// through a link) when first asked for, so blobs are looked at, hashed and linked relative to
// them instead of by path; any thread.
class BlobFolders {
  public:
    // A folder that cannot be opened leaves every blob missing.
    explicit BlobFolders(const fs::path& cache);
    BlobFolders(const BlobFolders&) = delete;
    BlobFolders& operator=(const BlobFolders&) = delete;

    const fs::path& path() const { return path_; }
    int fd() const { return cache_.fd(); }
    // The fan-out folder of the blob `name` ("<two>/<rest>", or its hash: the first two
    // characters name it) open, or -1 when it is missing, a
    // link or no folder (as it was when first asked for), with the system's error in `err`.
    int fan(std::string_view name, int* err = nullptr);
    // The blob's path, the key of its records ("<cache>/<two>/<rest>").
    std::string key(const std::string& name) const;
    // The same for the blob of a hash `blob_name` accepts, into `out` (its storage reused): a
    // build looks up thousands of blobs.
    void key_into(std::string& out, std::string_view sha_hex) const;
    // The name of the blob within its fan-out folder.
    static const char* rest(const std::string& name) { return name.c_str() + 3; }

  private:
    fs::path path_;
    files::HeldFile cache_;
    int cache_errno_ = 0;
    std::mutex m_;
    struct Fan {
        files::HeldFile fd;
        int err = 0;
    };
    std::unordered_map<std::string, Fan> fans_;
};

inline constexpr std::chrono::seconds kPartFileMaxAge{3600};
inline constexpr std::chrono::seconds kBlobMaxAge{2592000};

// A file the sweep kept in one of the cache's two-character folders, as it saw it.
struct SweptFile {
    off_t size = 0;
    struct timespec mtime {};
};
// By blob name ("<two>/<rest>").
using SweptFiles = std::unordered_map<std::string, SweptFile>;

// Removes part files older than an hour and other files older than 30 days below the folder.
// Never follows a symbolic link, never removes a folder, reports nothing. With `kept` given, the
// regular files it kept in the two-character folders go there, so the plan that follows need
// not look at them again.
void sweep_blob_cache(const fs::path& folder, std::chrono::system_clock::time_point now,
                      SweptFiles* kept = nullptr);

// Blobs are shared by every game folder through hard links, so they carry no write bits: a
// tool that writes a placed file in place then fails instead of changing the cache.
inline constexpr mode_t kBlobMode = 0444;
inline constexpr mode_t kExecutableBlobMode = 0555;

// Records that the blob's content was checked against its hash just now (taking away write
// bits it may still have), with the identity,
// size and change time it has now. Any later write, truncation or mode change of the file
// changes its change time and so voids the record.
void note_verified_blob(AppState& st, const fs::path& blob);
// The same for a blob this process has just written: it is young, so no time refresh is due.
void note_new_blob(AppState& st, const fs::path& blob);
// Whether a stat of the blob just taken still shows the file recorded by `note_verified_blob`;
// `key` is the blob's path.
bool stamp_holds(AppState& st, const std::string& key, const struct stat& s);
// Records a stat of the blob just taken as its checked state.
void note_stamp(AppState& st, const std::string& key, const struct stat& s);

// Sets the modification time of the blob `name` below the folder open at `dir_fd` to now,
// unless this process did so within kBlobRefreshInterval or the time already lies within it. A
// check record that held before the change still holds after it. Failures are ignored. `seen`:
// the blob's metadata as the caller saw it moments ago, when it has it.
void refresh_blob_time(AppState& st, int dir_fd, const char* name, const std::string& key,
                       const SweptFile* seen = nullptr);

// Whether the modification time the sweep saw lies within kBlobRefreshInterval (so a refresh is
// not due).
bool blob_is_young(const SweptFile& seen);
// Records that the blobs' times need no refresh for kBlobRefreshInterval (they are young).
void note_blobs_refreshed(AppState& st, std::vector<std::string> keys);

// Checks the blob open at `fd` (read-only) against its hash: trusted as recorded, else sealed,
// its time refreshed when due, and hashed now; a match is recorded unless the file changed while
// it was read. Answers whether it matched, with the digest read when it was hashed; `held`, where
// given, gets the file's state the record speaks for (st_ino 0 when nothing was recorded).
bool verify_open_blob(AppState& st, int fd, const std::string& key, std::string_view sha_hex,
                      std::optional<std::string>* digest = nullptr, struct stat* held = nullptr);
// What a command still has to do with a blob before it uses it: hash it (a check is asked for
// and this process holds none), refresh its time (this process has not done so within
// kBlobRefreshInterval), or nothing.
enum class BlobLook : char { Nothing, Refresh, Hash };
// The looks of many blobs of the cache at once, by their hashes (as `blob_name` accepts them);
// `check[i]` asks for a check of blob i. With `stamps` given, it gets each blob's checked state as
// recorded now (st ino 0 when none), so that work side by side can test many blobs without taking
// the records' lock once per blob.
std::vector<BlobLook> blob_looks(AppState& st, const BlobFolders& cache,
                                 std::span<const std::string_view> hashes, const std::vector<char>& check,
                                 std::vector<BlobStamp>* stamps = nullptr);
// Whether a stat of a blob just taken shows the file as `stamp` holds it.
bool stamp_matches(const BlobStamp& stamp, const struct stat& s);
// The state of a regular file a stat just showed, as a record holds it.
BlobStamp stamp_of(const struct stat& s);
// Records the states of many blobs of the cache, by hash, just taken as their checked state, under
// one lock (see note_stamp).
void note_stamps(AppState& st, const BlobFolders& cache,
                 const std::vector<std::pair<std::string_view, BlobStamp>>& stamps);
// Takes one look at the blob `name` below the folder open at `dir_fd`: hashes it (see
// verify_open_blob) or refreshes its time (see refresh_blob_time). Nothing is reported: the use
// itself checks the blob again.
void look_at_blob(AppState& st, int dir_fd, const char* name, const std::string& key,
                  std::string_view sha_hex, BlobLook look);
// Makes sure the blob `name` below the cache folder open at `dir_fd` (`blob` is its path), about
// to be placed, holds its hash: trusted as recorded, else its write bits are taken away and it is
// hashed now. A blob with other content is removed from the cache and the placement fails with
// Io; the launch then fetches it again and places once more. A missing blob passes: the
// placement itself reports it.
LaunchStatus ensure_blob_verified_at(AppState& st, int dir_fd, const char* name, const fs::path& blob,
                                     std::string_view sha_hex);

// How many damaged blobs `ensure_blob_verified_at` has removed in this process: a placement that
// failed while this grew can fetch them again and place once more.
uint64_t damaged_blobs_removed(AppState& st);

// The path's metadata can be read, links followed.
bool path_exists(const fs::path& p);

}  // namespace corvesta::install
