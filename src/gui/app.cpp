#include "gui/app.hpp"

#include <gtk/gtk.h>

#include "app_config.hpp"
#include "startup_options.hpp"

namespace corvesta::gui {

AppContext generated_context() {
    return AppContext{true};
}

void register_game_ready_callback() {
    set_game_ready_callback([](uint16_t) {});
}

namespace {

class GtkApp : public App {
  public:
    explicit GtkApp(AppContext ctx) : ctx_(std::move(ctx)) {}

    int run() override {
        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(win), std::string(kProductName).c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), kWindowWidth, kWindowHeight);
        GdkGeometry g{};
        g.min_width = kWindowMinWidth;
        g.min_height = kWindowMinHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
        g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
        setup_started().store(true);
        gtk_widget_show_all(win);
        gtk_main();
        return 0;
    }

  private:
    AppContext ctx_;
};

}  // namespace

Result<std::unique_ptr<App>> App::create(AppContext ctx) {
    if (!gtk_init_check(nullptr, nullptr)) return fail("не удалось открыть дисплей (GTK)");
    return std::unique_ptr<App>(new GtkApp(std::move(ctx)));
}

}  // namespace corvesta::gui
