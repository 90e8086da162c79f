// Files the page downloads (a saved crash report, say): saved under their suggested name in the
// user's download folder, never over an existing file, and the page told where each one went.
// GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace corvesta::gui {

// Handles the downloads of every webview of this context.
void handle_downloads(WebKitWebContext* context);

}  // namespace corvesta::gui
