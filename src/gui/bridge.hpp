// The script-message bridge of the webview: calls from the page arrive on the GTK main thread,
// pass the access check and go to the framework operations or the command dispatcher; answers
// may come back from any thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "platform/json.hpp"

namespace corvesta::gui {

struct Shell;

// The page's answer: {"ok": value} or {"err": text}; callable once, from any thread.
using BridgeReply = std::function<void(Result<ojson>)>;

// Registers the "corvesta" message handler with replies in a script world of its own, and the
// relay through which the top frame of the embedded pages, and only it, calls that handler.
void install_bridge(Shell& shell, WebKitUserContentManager* manager);

// The "plugin:…" operations of the window; main thread.
void run_framework_operation(Shell& shell, const std::string& key, const json& args, BridgeReply reply);

}  // namespace corvesta::gui
