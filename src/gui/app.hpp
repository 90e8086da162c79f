// The desktop application: window, webview, tray, single instance. GTK main thread only.
#pragma once

#include <memory>

#include "platform/result.hpp"

namespace corvesta::gui {

// The compiled-in application context: configuration, access tables, embedded files.
struct AppContext {
    bool ready = false;
};

AppContext generated_context();

// Stores the game-ready callback before the application is built.
void register_game_ready_callback();

class App {
  public:
    static Result<std::unique_ptr<App>> create(AppContext ctx);
    virtual ~App() = default;
    // Runs the GTK main loop; answers the exit code.
    virtual int run() = 0;
};

}  // namespace corvesta::gui
