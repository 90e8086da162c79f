// The interface's window commands and the rule that takes the window off screen while the game
// runs; any thread (window work goes through the Desktop to the GUI main thread).
#pragma once

#include <string_view>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta::desktop {

inline constexpr std::string_view kNoWindowText = "главное окно не найдено";

// Hides the window when a tray icon exists and minimise-to-tray is on, else minimises it and
// fails unless it reports itself minimised. The game monitor uses it as well.
Status dismiss_main_window(CommandContext& ctx);

}  // namespace corvesta::desktop
