// The config folder of the default data directory, where the saved sign-in, the device key,
// favourites, the load history, the early-window state and the game's argument files live; any
// thread (blocks on the file system).
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace corvesta {

namespace fs = std::filesystem;

// "config" in the default data directory (never the override), checked once for every file the
// launcher keeps there: a real folder or the player's own link to one (paths::judge_link), that
// belongs to this user and that nobody else may write (the player's private group counts as the
// player). A link, owner or mode refused is refused for every file alike. With `create` a missing
// folder is made, 0700 whatever the umask; without it a missing folder passes (there is nothing in
// it to trust). Answers the folder's path. The error is the reason alone (the caller names its
// step and file): the system's error text, "символическая ссылка … — не идём по ней", "папка {}
// принадлежит другому пользователю (uid {})" or "папка {} открыта для записи другим (права {})".
Result<fs::path> checked_config_dir(bool create);

// A file of that folder: checked_config_dir joined with `name`.
Result<fs::path> checked_config_file(std::string_view name, bool create);

}  // namespace corvesta
