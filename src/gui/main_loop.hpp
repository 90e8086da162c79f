// Work for the GTK main thread, handed over from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace corvesta::gui {

// Records the calling thread as the main thread; called once before the loop starts.
void bind_main_thread();
bool on_main_thread();

// After the loop has ended, queued work no longer runs and waiting callers give up at once.
void mark_loop_ended();
bool loop_ended();

// Queues fn to the main loop; it never runs inline, also when called there.
void post(std::function<void()> fn);

// Runs fn on the main thread: at once when called there, else queued, waiting for it to finish.
// Answers false when the loop is gone or does not get to it within the wait.
bool run_on_main(const std::function<void()>& fn,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(10000));

// Asks the main thread for a value; none when it does not answer (see run_on_main).
template <class T>
std::optional<T> ask_main(std::function<T()> fn,
                          std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    auto out = std::make_shared<std::optional<T>>();
    if (!run_on_main([out, fn = std::move(fn)] { *out = fn(); }, wait)) return std::nullopt;
    return *out;
}

}  // namespace corvesta::gui
