// Where native events go: the webviews in the app, JSON lines in the command shell; any thread.
#pragma once

#include <string_view>

#include "platform/json.hpp"

namespace corvesta {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Emits "launcher://…" or "uninstaller://…" with a JSON payload to every webview.
    virtual void emit(std::string_view event, const json& payload) = 0;
};

}  // namespace corvesta
