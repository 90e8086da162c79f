// The webview of the main window: web context with the embedded-file scheme, navigation kept
// on the embedded pages; GTK main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace corvesta::gui {

inline constexpr const char* kScheme = "corvesta";
inline constexpr const char* kStartUri = "corvesta://localhost/";
// The interface theme's window background (#08090c).
inline constexpr unsigned char kBackgroundRgb[3] = {0x08, 0x09, 0x0c};
inline constexpr GdkRGBA kBackgroundRgba{kBackgroundRgb[0] / 255.0, kBackgroundRgb[1] / 255.0,
                                         kBackgroundRgb[2] / 255.0, 1.0};

// The web context: the embedded-file scheme (secure and CORS-enabled, so module scripts and
// local storage work) and website data kept in the application's own folders between runs.
WebKitWebContext* create_web_context();

// A webview of that context using the given content manager.
WebKitWebView* create_webview(WebKitWebContext* context, WebKitUserContentManager* manager);

// Whether the webview's page comes from the embedded files.
bool is_local_page(WebKitWebView* view);

}  // namespace corvesta::gui
