// What every command receives; any thread.
#pragma once

#include "core/app_state.hpp"
#include "core/desktop.hpp"
#include "core/event_sink.hpp"

namespace corvesta {

struct CommandContext {
    AppState& state;
    EventSink& events;
    Desktop& desktop;
};

}  // namespace corvesta
