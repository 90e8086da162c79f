// Where native events go: the webviews in the app, JSON lines in the command shell; any thread.
#pragma once

#include <string_view>

#include "platform/json.hpp"

namespace corvesta {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Emits "launcher://…" or "uninstaller://…" with a JSON payload to every webview. The payload
    // is written with its keys in the order they were put in: a payload whose documented order is
    // not the sorted one is built as ojson; a json converts with its keys sorted.
    virtual void emit(std::string_view event, const ojson& payload) = 0;
};

}  // namespace corvesta
