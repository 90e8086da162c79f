// Installing a staged launcher: the start of the new process with CORVESTA_BOOT_OK, the wait for
// its boot marker, then the `current` switch or the swap of the image; task runtime.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/command_context.hpp"
#include "platform/result.hpp"

namespace corvesta::update {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kBootWait{25000};

// How long a hand-over waits for the boot marker. Only the command shell shortens it, for tests;
// the launcher keeps the default (0 stands for it).
struct UpdateBootWait {
    std::atomic<int64_t> ms{0};
};

Status remove_link_or_dir(const fs::path& p);
Status switch_current_link(const fs::path& link, const fs::path& target);
// Renames the staged image over the image, the previous one kept as "<image>.cv-old" until the
// next start tidies it; on failure the image is as before.
Status place_staged_image(const fs::path& staged, const fs::path& image);

// Starts program with the arguments, this process's environment plus CORVESTA_BOOT_OK=marker,
// standard streams and working folder inherited. The error is the system's text.
Result<pid_t> spawn_new_launcher(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& marker);
// Waits for the marker (deleted when seen), the child's end or the deadline.
Status wait_boot_ok(pid_t child, const fs::path& marker, std::chrono::milliseconds limit);

// The whole installation; answers only on failure, whose reason also goes to the launcher log
// (success ends the process with code 0).
Result<json> install_launcher_update(CommandContext& ctx);

}  // namespace corvesta::update
