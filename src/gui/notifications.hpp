// Desktop notifications through the freedesktop notification service on the session bus; any
// thread. Failures are dropped: a notification is never essential.
#pragma once

#include <string>

namespace corvesta::gui::notifications {

// The icon shown with notifications (a PNG path); empty for none.
void set_icon_path(std::string path);

void send(const std::string& title, const std::string& body);

}  // namespace corvesta::gui::notifications
