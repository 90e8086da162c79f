// Start-up steps shared by the launcher and the command shell; main thread, before other threads.
#pragma once

#include <filesystem>
#include <string>

namespace corvesta {

// Makes sure descriptors 0-2 are open and ignores SIGPIPE.
void prepare_process();

// Removes the variables that must not reach the process or its children. Fatal on refusal.
void scrub_environment();
// Has the webview's web process paint its pages on the CPU where the machine has no GPU render
// device the player may open (no "renderD*" in `dri`), and leaves WebKit's own choice, GPU
// painting, where it has one. WEBKIT_SKIA_ENABLE_CPU_RENDERING already set (to anything) is the
// player's override and is kept: "1" paints on the CPU, "0" as WebKit would. Without a device,
// GPU painting runs on a software GL: it held some 60 MB more at the sign-in screen and drew the
// interface's flat screens no faster. Called before any thread starts: the variable reaches the
// web process through its start.
void choose_webview_painting(const std::filesystem::path& dri = "/dev/dri");
// Removes "CORVESTA_HANDOFF" when present. Fatal on refusal.
void remove_handoff_variable();

// Raises the soft open-files limit to min(hard, 10240).
void raise_open_files_limit();

// Descriptors the table is made to hold at start: a placement keeps a few hundred folders open
// beside the window's own descriptors.
inline constexpr int kDescriptorTableSlots = 2048;
// Grows the descriptor table to kDescriptorTableSlots (within the soft limit) while the process
// has one thread. Growing it later, with threads running, waits until every processor has passed
// a quiescent state: tens of milliseconds on a busy machine, twice in a placement. Call after
// raise_open_files_limit.
void reserve_descriptor_table();

// Starts the detached "window-watchdog" thread (60 s).
void start_window_watchdog();

}  // namespace corvesta
