// Favourite servers kept in favorites.json: favorites_load and favorites_save; the thread that
// serves commands.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::catalog {

namespace fs = std::filesystem;

inline constexpr size_t kMaxFavorites = 256;
inline constexpr size_t kMaxSlugBytes = 64;

// Keeps slugs of 1-64 bytes of A-Z a-z 0-9 '-' '.' '_', each once (exact compare), at most 256;
// logs when anything was dropped.
std::vector<std::string> normalize_favorites(const std::vector<std::string>& given);

}  // namespace corvesta::catalog
