// The set-up step, run once on the GTK main thread when the main window exists.
#pragma once

namespace corvesta::gui {

struct Shell;

// Finishes the start in its fixed order; every step is best effort and nothing stops the
// application.
void setup_app(Shell& shell);

}  // namespace corvesta::gui
