// Where the device key lives, loading or creating it, and the set-up step's hand-over of the
// key file; the sign-in task (or the main thread for the hand-over).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "commands/account/device_identity_key.hpp"

namespace corvesta::account {

namespace fs = std::filesystem;

inline constexpr std::string_view kDeviceKeyFile = "corvesta_device_key.pem";

// One load-or-create of the device key at a time in this process (AppState record).
struct DeviceKeyLock {
    std::mutex m;
};

// $CORVESTA_DEVICE_KEY_DIR as it stands, else "corvesta" in the user's config directory,
// else "Corvesta" in $TMPDIR (or /tmp).
fs::path device_key_dir();
// The folders to look in, in order: $CORVESTA_DEVICE_KEY_DIR alone when set; otherwise the
// hand-over folder first, then device_key_dir(). A new key goes to the first.
std::vector<fs::path> device_key_dirs();

// The key of the first folder that has a key file; a file that reads but does not decode is
// moved aside to "<file>.bad" and replaced; a file that cannot be read now is an error and is
// left alone. With no file anywhere a new key is written to the first folder (created 0700;
// 0600 file written through an exclusive temporary file, never through a symbolic link). A
// folder is used only when it is a real folder owned by the user and not writable by others.
Result<DeviceKey> load_or_create_device_key(const std::vector<fs::path>& dirs);

// The set-up step's hand-over: moves the key file from the legacy folder ("corvesta" in the
// user's config directory) to the hand-over folder when the default data directory exists,
// the source is a regular file and the destination is free. Copies, verifies, and only then
// deletes the source. Skipped while $CORVESTA_DEVICE_KEY_DIR names the key folder. Messages go
// to standard error.
void hand_over_device_key();

}  // namespace corvesta::account
