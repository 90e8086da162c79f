// The tray icon "corvesta" with its two-item menu, through libayatana-appindicator3 (or
// libappindicator3) loaded at run time; GTK main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/embedded_assets.hpp"
#include "platform/result.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenuItem GtkMenuItem;

namespace corvesta::gui {

class Tray {
  public:
    struct Handlers {
        std::function<void()> open;  // "open": show the main window
        std::function<void()> quit;  // "quit": end the application
    };

    // Fails with the reason when there is no icon, no indicator library or no tray to show it in.
    static Result<std::unique_ptr<Tray>> create(const assets::IconImage& icon, Handlers handlers);
    ~Tray();
    Tray(const Tray&) = delete;

    // AppIndicator has no tooltip of its own: the text becomes the indicator's title and the
    // icon's description, which tray hosts show on hover.
    void set_tooltip(const std::string& text);
    const std::string& tooltip() const { return tooltip_; }
    // The PNG the indicator shows (also used for notifications).
    const std::string& icon_path() const { return icon_path_; }

  private:
    static void on_item(GtkMenuItem* item, void* self);
    Tray() = default;
    struct Api;
    std::unique_ptr<Api> api_;
    void* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    Handlers handlers_;
    std::string tooltip_, icon_name_, icon_path_;
};

}  // namespace corvesta::gui
