// Start-up tidying of what earlier self-updates left; main thread (the set-up step), never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvesta::update {

// Removes old and incomplete version folders (under the update lock), or the kept previous image
// and superseded staged images; keeps the running folder, `current`'s target and the newest
// complete staged version newer than `installed`. Every failure is silent.
void update_housekeeping(std::string_view installed);

// After a confirmed start as the new version of a self-update whose installer ended before it
// switched `current` (killed, say): makes the running version folder `current` when it is newer
// than what `current` names. The installer holds the update lock for as long as it lives, so
// while it runs this does nothing. Failures are logged only.
void adopt_current_after_hand_over();

// The same for an image: when this new version runs from its own staged file (its installer ended
// before the swap), puts that file in the image's place, under the update lock of the image's
// folder, which the installer holds for as long as it lives.
void adopt_image_after_hand_over();

// The two halves, for an install root (under its lock) with the running executable's folder,
// and for the image's folder with the file the launcher runs from (kept when it is a staged one).
void tidy_layout_root(const std::filesystem::path& root,
                      const std::optional<std::filesystem::path>& running_dir, std::string_view installed);
void tidy_image_folder(const std::filesystem::path& image, const std::filesystem::path& running,
                       std::string_view installed);

}  // namespace corvesta::update
