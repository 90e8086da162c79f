// The user's base directories, read from the environment on every call; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvesta::xdg {

namespace fs = std::filesystem;

// $HOME when set and not empty, else the password database's entry for the real user id.
std::optional<fs::path> home_dir();
// $XDG_DATA_HOME when absolute, else ~/.local/share (likewise config and cache).
std::optional<fs::path> data_home();
std::optional<fs::path> config_home();
std::optional<fs::path> cache_home();

// An application's own folders, named by its identifier below the data and config homes.
std::optional<fs::path> app_data_dir(std::string_view app_identifier);
std::optional<fs::path> app_config_dir(std::string_view app_identifier);

}  // namespace corvesta::xdg
