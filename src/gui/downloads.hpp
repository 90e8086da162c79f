// Files the page downloads (a saved crash report, say): saved under their suggested name in the
// user's download folder, never over an existing file, and the page told where each one went.
// GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace corvesta::gui {

// The user's download folder: the XDG one, else the home folder.
std::filesystem::path download_folder();

// A path in `folder` for a file the page suggested as `suggested`: only its last name part is
// used, and when that name is taken, "name (1).ext", "name (2).ext", … instead.
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& suggested);

// Handles the downloads of every webview of this context.
void handle_downloads(WebKitWebContext* context);

}  // namespace corvesta::gui
