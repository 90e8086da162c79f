// What every command receives; any thread.
#pragma once

#include "app_state.hpp"
#include "desktop.hpp"
#include "event_sink.hpp"

namespace corvesta {

struct CommandContext {
    AppState& state;
    EventSink& events;
    Desktop& desktop;
};

}  // namespace corvesta
