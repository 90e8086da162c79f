/* The reference for the startup benchmark: a bare GTK 3 window of the launcher's size with a
 * WebKitGTK 4.1 webview showing a small inline page, nothing else. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* kPage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Corvesta Launcher</title>"
    "<style>html,body{height:100%;margin:0;background:#08090c;color:#e9eaef;font:15px sans-serif}"
    ".h-full{height:100%;display:flex;align-items:center;justify-content:center}</style></head>"
    "<body><div class=\"h-full\"><h1>Corvesta Launcher</h1></div></body></html>";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(win), view);
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(win);
    gtk_main();
    return 0;
}
