// A launch request as the interface sends one for a fixture's build, its slug checked as the command
// edge checks it, for tests that drive the launch stretches on their own; test thread.
#pragma once

#include <optional>
#include <string_view>

#include "commands/launch/install_stretch.hpp"

namespace corvesta::test {

// Version "1" of `slug` with the fixtures' API token and player, every option left to the launch.
inline launch::LaunchRequest launch_request(std::string_view slug) {
    return launch::LaunchRequest{.slug = *catalog::BuildSlug::check(slug),
                                 .version_label = "1",
                                 .bearer = "api-token",
                                 .player = {"access", "Steve", "uuid", std::nullopt, std::nullopt},
                                 .jre_choice = std::nullopt,
                                 .ram_mb = std::nullopt,
                                 .fullscreen = std::nullopt,
                                 .auto_join_server = std::nullopt};
}

}  // namespace corvesta::test
