// The desktop application: window, webview, tray, single instance. GTK main thread only.
#pragma once

#include <memory>

#include "core/embedded_assets.hpp"
#include "core/startup_options.hpp"
#include "platform/result.hpp"

namespace corvesta::gui {

// The compiled-in application context: configuration, access tables, embedded files, icon.
struct AppContext {
    bool ready = false;
    const assets::EmbeddedAssetTable* assets = nullptr;
    const assets::IconImage* icon = nullptr;
};

AppContext generated_context();

// Stores the game-ready callback before the application is built.

class App {
  public:
    static Result<std::unique_ptr<App>> create(AppContext ctx, StartupOptions startup);
    virtual ~App() = default;
    // Runs the GTK main loop and ends the process with its exit code.
    virtual int run() = 0;
};

}  // namespace corvesta::gui
