// A server's game folder as an install works on it: <data>/instances/<slug>/.minecraft, worked
// out once from the slug, with the applied record beside it. Any thread (the lookup reads the
// file system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "commands/catalog/instances.hpp"
#include "core/app_state.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

namespace fs = std::filesystem;

class GameFolder {
  public:
    // The checked slug's folder: "instances" in the effective data folder, the slug's folder and
    // ".minecraft" each a real folder or the player's own link (missing ones are made later, by
    // the placement).
    static LaunchExpected<GameFolder> for_slug(AppState& st, const catalog::BuildSlug& slug);
    // A game folder the program chose itself (benchmarks, tests), never one named from outside.
    static GameFolder at(fs::path game_dir, std::string label);

    // The game folder, ".minecraft".
    const fs::path& path() const { return path_; }
    // The applied record beside it.
    fs::path record_path() const;
    // The slug as the launch was given it, for log lines.
    const std::string& label() const { return label_; }

  private:
    GameFolder(fs::path path, std::string label) : path_(std::move(path)), label_(std::move(label)) {}

    fs::path path_;
    std::string label_;
};

}  // namespace corvesta::install
