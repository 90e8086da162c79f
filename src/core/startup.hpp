// Start-up steps shared by the launcher and the command shell; main thread, before other threads.
#pragma once

#include <string>

namespace corvesta {

// Makes sure descriptors 0-2 are open and ignores SIGPIPE.
void prepare_process();

// Removes the variables that must not reach the process or its children. Fatal on refusal.
void scrub_environment();
// Has the webview's web process paint its pages on the CPU unless the environment already says
// how (WEBKIT_SKIA_ENABLE_CPU_RENDERING set to anything is kept). Its GPU painting, on the
// software GL that machines without a driver run, held some 60 MB more at the sign-in screen
// (the painting threads' GL state and caches) and drew the interface's flat screens no faster.
// Called before any thread starts: the variable reaches the web process through its start.
void choose_webview_painting();
// Removes "CORVESTA_HANDOFF" when present. Fatal on refusal.
void remove_handoff_variable();

// Raises the soft open-files limit to min(hard, 10240).
void raise_open_files_limit();

// Starts the detached "window-watchdog" thread (60 s).
void start_window_watchdog();

}  // namespace corvesta
