// The core steps of the set-up step that runs once the main window exists; main thread.
#pragma once

#include <filesystem>

#include "core/app_state.hpp"

namespace corvesta::setup {

// Remembers where the data-directory override file lives (both modes).
void remember_override_location(AppState& st);

// Carries data of older locations into the data directory and tidies the empty legacy folders
// (normal mode only).
void migrate_storage(AppState& st);

// Points the launcher log at the data directory in force (both modes).
void repoint_launcher_log(AppState& st);

// Completes the self-update hand-over: removes CORVESTA_BOOT_OK and writes "ok" into the marker
// it names, when that is a marker name; the marker is opened without following a link.
void acknowledge_boot_ok();

}  // namespace corvesta::setup
