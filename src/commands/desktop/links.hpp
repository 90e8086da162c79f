// External links: open_external_url, the link rule and the cleaned environment of the opener
// started from an AppImage; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/args.hpp"
#include "core/command_context.hpp"
#include "platform/opener.hpp"

namespace corvesta::desktop {

// Whether the link's scheme (ASCII case-insensitive) is http://, https://, mailto: or tel:.
bool allowed_link(std::string_view url);

// The environment for a desktop program started from an AppImage mounted at `mount`: the image's
// own variables dropped and every ':'-separated entry inside the mount folder removed.
opener::Environment clean_child_environment(const opener::Environment& env, std::string_view mount);

// The mount folder from an APPDIR value: lossy UTF-8 without trailing '/'.
std::string mount_folder(std::string_view appdir);

}  // namespace corvesta::desktop
