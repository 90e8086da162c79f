// How the launcher was installed, the install-root files of the self-update and the update
// lock; synchronous file-system work, any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/result.hpp"

namespace corvesta::update {

namespace fs = std::filesystem;

enum class InstallKind { Layout, SystemPackage, AppImage, MacBundle, Unmanaged };

inline constexpr std::string_view kExecutableName = "Corvesta";
inline constexpr std::string_view kStagedMarker = ".cv-staged";
inline constexpr std::string_view kLockFile = ".cv-update.lock";
inline constexpr std::string_view kBootMarker = ".cv-boot-ok";

// The running program file, every link resolved (/proc/self/exe).
Result<fs::path> current_exe();

InstallKind detect_install_kind();
InstallKind classify_install_dir(const fs::path& exe_dir, const std::optional<std::string>& appimage);
Result<fs::path> resolve_install_root();
// The file the launcher runs from ($APPIMAGE as it stands): during a hand-over, the staged image.
Result<fs::path> running_image_file();
// The installed image. A new version started from its staged file answers the image that file is
// to replace, so that its updates and tidying act on the image the player starts.
Result<fs::path> appimage_path();

// An open ".cv-update.lock" holding an exclusive flock; closing releases it.
class UpdateLock {
  public:
    UpdateLock(UpdateLock&& o) noexcept = default;
    UpdateLock& operator=(UpdateLock&&) = delete;
    UpdateLock(const UpdateLock&) = delete;
    ~UpdateLock();
    void release();

  private:
    friend Result<UpdateLock> acquire_update_lock(const fs::path& root);
    explicit UpdateLock(files::HeldFile fd) : fd_(std::move(fd)) {}
    files::HeldFile fd_;  // closing it drops the lock
};
Result<UpdateLock> acquire_update_lock(const fs::path& root);

std::optional<std::string> layout_dir_version(const fs::path& p);

struct DirTotals {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
// Files (anything not a folder, links not followed) below the folder and their sizes; the
// top-level marker is not counted.
Result<DirTotals> staged_dir_totals(const fs::path& dir);
bool verify_staged_dir(const fs::path& dir, const std::optional<std::string>& expected_sha256);

std::optional<std::string> find_staged_layout_version(const fs::path& root, std::string_view installed);
std::optional<std::string> find_staged_appimage_version(const fs::path& image, std::string_view installed);

// Names beside an application image.
fs::path staged_image_path(const fs::path& image, std::string_view version);
// The image a file named "<image>.cv-new-<version>" was staged for; none for any other name (a
// partial download's included).
std::optional<fs::path> image_of_staged(const fs::path& file);
// The staged path with its last extension replaced by "part".
fs::path partial_image_path(const fs::path& staged);
// The image path with its extension replaced by "cv-boot-ok".
fs::path image_boot_marker(const fs::path& image);

// A version text names folders and files ("app-<version>", "<image>.cv-new-<version>"), so it
// must be one plain path component: 1-64 of [0-9A-Za-z._+-], not "." or "..".
Status check_version_component(std::string_view version);

}  // namespace corvesta::update
