// Paths inside a game folder that come from outside (manifest entries, applied records, jars):
// the check that keeps them inside, and the check that no symbolic link lies on the way; any
// thread (blocking file calls).
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/launch_error.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

inline constexpr size_t kMaxRelativePath = 2048;
inline constexpr size_t kMaxNameBytes = 255;

// Manifest and record paths are written for every system, but only '/' separates and only the
// NUL byte cuts a name here: a backslash, a colon or a control byte is part of a name.
inline constexpr paths::Rules kGamePathRules{.backslash = true,
                                             .drive = true,
                                             .control = true,
                                             .max_bytes = kMaxRelativePath,
                                             .max_name_bytes = kMaxNameBytes};

// A relative path of plain names separated by '/': refuses empty text, a leading '/', empty
// parts, "." and ".." parts, NUL bytes, and paths or names longer than the limits above.
Status check_relative_path(std::string_view rel);

// Whether no existing part of `rel` below `root` (its last part included) is a symbolic link.
bool no_link_inside(const fs::path& root, std::string_view rel);

}  // namespace corvesta::install
