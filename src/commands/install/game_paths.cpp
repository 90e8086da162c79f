#include "commands/install/game_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::install {

Status check_relative_path(std::string_view rel) {
    // Checked before any folder is made: a path too long for the system would otherwise leave
    // the folders made before the failure behind.
    if (auto parts = paths::relative_parts(rel, kGamePathRules); !parts)
        return fail(fmt::format("путь {} недопустим: {}", lossy_utf8(rel), paths::fault_text(parts.error())));
    return {};
}

bool no_link_inside(const fs::path& root, std::string_view rel) {
    auto parts = paths::relative_parts(rel, kGamePathRules);
    if (!parts) return false;
    // A part that is missing or no folder holds no link below it.
    auto parent = paths::open_parent_beneath(root, *parts);
    if (!parent) return !parent.error().link;
    struct stat sb {};
    return ::fstatat(parent->dir.fd(), parent->name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0 ||
           !S_ISLNK(sb.st_mode);
}

}  // namespace corvesta::install
