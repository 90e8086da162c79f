// Start-up steps shared by the launcher and the command shell; main thread, before other threads.
#pragma once

#include <string>

namespace corvesta {

// Makes sure descriptors 0-2 are open and ignores SIGPIPE.
void prepare_process();

// Removes the variables that must not reach the process or its children. Fatal on refusal.
void scrub_environment();
// Removes "CORVESTA_HANDOFF" when present. Fatal on refusal.
void remove_handoff_variable();

// Raises the soft open-files limit to min(hard, 10240).
void raise_open_files_limit();

// Starts the detached "window-watchdog" thread (60 s).
void start_window_watchdog();

}  // namespace corvesta
