// Routes the error and critical records of GLib, GTK and WebKit to the launcher's error sink.
// Main thread, once at start before any window exists.
#pragma once

namespace corvesta::gui {

void install_glib_log_writer();

}  // namespace corvesta::gui
