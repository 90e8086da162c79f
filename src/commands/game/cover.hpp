// The loading cover: the launcher's main window turned into a full-screen, always-on-top
// loading screen while the game starts, and its release with the saved geometry put back; any
// thread but the GTK main thread (the window operations wait for it).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::game {

// AppState record `cover_state`. The cover is up exactly while saved_on_top is present.
struct CoverState {
    std::mutex m;  // the saved fields
    std::optional<bool> saved_on_top;
    WindowPoint saved_position;
    WindowSize saved_size;
    bool saved_maximized = false;
    // Held across a whole covering or release, so that two overlapping covers cannot both save
    // (the second one would save the covered geometry and lose the real one).
    std::mutex serial;
    // How long after the game's readiness a cover still up is taken down by the launcher itself;
    // set before any command (the command shell's "--cover-release-ms" shortens it for tests).
    std::chrono::milliseconds release_after_ready = std::chrono::seconds(8);
};

bool cover_active(AppState& state);

// Ends the cover and gives the window back its saved geometry; nothing when no cover is up.
Status release_cover(const CommandContext& app);

Result<json> l31_cover(const Args& a, CommandContext& ctx);
Result<json> l31_release(const Args& a, CommandContext& ctx);
Result<json> game_window_visible(const Args& a, CommandContext& ctx);

}  // namespace corvesta::game
