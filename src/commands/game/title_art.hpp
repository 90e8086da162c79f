// The build's title-screen art for the load view: the picture of the FancyMenu title-screen
// layout in the build's game folder, checked and answered as bytes; any thread (the search runs
// on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::game {

namespace fs = std::filesystem;

inline constexpr uint64_t kMaxLayoutBytes = 1024 * 1024;
inline constexpr uint64_t kMaxPictureBytes = 16 * 1024 * 1024;

// One closed top-level block of a layout file with its entries in file order.
struct LayoutSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    // The value of the first entry with the key.
    const std::string* first(std::string_view key) const;
};

std::vector<LayoutSection> parse_layout(std::string_view text);

// The relative picture path of a layout's title-screen background ("a/b.png"), when the layout
// is an enabled title-screen layout with a usable local image.
std::optional<std::string> title_screen_picture(const std::vector<LayoutSection>& layout);

Result<json> l31_menu_art(const Args& a, CommandContext& ctx);

}  // namespace corvesta::game
