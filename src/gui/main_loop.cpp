/*
 * Hands work from any thread to the GTK main thread as GLib idle sources, and lets a caller wait
 * for the result with a time limit. The thread id is a plain variable, so it must be bound before
 * other threads ask for it; the ended flag is atomic.
 */
#include "gui/main_loop.hpp"

#include "gui/c_edge.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace corvesta::gui {

namespace {

std::atomic<bool> g_ended{false};
std::thread::id g_main_id;

struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

}  // namespace

void bind_main_thread() {
    g_main_id = std::this_thread::get_id();
}
bool on_main_thread() {
    return std::this_thread::get_id() == g_main_id;
}
void mark_loop_ended() {
    g_ended.store(true);
}
bool loop_ended() {
    return g_ended.load();
}

namespace {
gboolean run_posted(gpointer p) {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
}
}  // namespace

void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // The source owns the heap copy: run_posted asks for removal after one run, and the destroy
    // callback then deletes it.
    g_idle_add_full(G_PRIORITY_DEFAULT, c_edge<run_posted, G_SOURCE_REMOVE>, heap,
                    [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool run_on_main(const std::function<void()>& fn, std::chrono::milliseconds wait) {
    if (on_main_thread()) {
        fn();
        return true;
    }
    if (loop_ended()) return false;
    auto w = std::make_shared<Waiter>();
    // The copy keeps fn alive even when the caller has given up waiting.
    post([w, fn] {
        fn();
        std::lock_guard lk(w->m);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock lk(w->m);
    // False after a timeout does not cancel fn: it may still run later, so it must not refer to
    // the caller's locals.
    return w->cv.wait_for(lk, wait, [&] { return w->done; });
}

}  // namespace corvesta::gui
