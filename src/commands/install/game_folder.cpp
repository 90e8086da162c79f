#include "commands/install/game_folder.hpp"

#include "commands/install/applied_manifest.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"

namespace corvesta::install {

LaunchExpected<GameFolder> GameFolder::for_slug(AppState& st, const catalog::BuildSlug& slug) {
    auto dir = catalog::instance_dir_for_slug(st, slug);
    if (!dir) return launch_fail(LaunchError::io(dir.error()));
    // Everything the launch writes lies below these two: neither may be a link someone else may
    // have planted (the player's own may lead to another disk).
    auto game =
        paths::real_dir_beneath(dir->parent_path(), dir->filename() / ".minecraft", false, paths::Links::Own);
    if (!game) return launch_fail(LaunchError::io(game.error()));
    return GameFolder(std::move(*game), slug.text());
}

GameFolder GameFolder::at(fs::path game_dir, std::string label) {
    return GameFolder(std::move(game_dir), std::move(label));
}

fs::path GameFolder::record_path() const {
    return path_.parent_path() / kAppliedManifestName;
}

}  // namespace corvesta::install
