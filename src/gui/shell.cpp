#include "gui/shell.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/shared_state.hpp"
#include "gui/main_loop.hpp"
#include "gui/notifications.hpp"
#include "gui/single_instance.hpp"
#include "gui/tray.hpp"
#include "platform/opener.hpp"

namespace corvesta::gui {

namespace {

constexpr std::string_view kNoWindow = "главное окно не найдено";
constexpr std::string_view kLoopGone = "цикл событий окна не отвечает";

// One function body for every event, its name and payload as arguments: a script text of its
// own per event (the game's output comes at dozens a second) is compiled and kept by the page's
// engine each time, and the web process grew with every line the game printed.
constexpr const char* kEmitBody = "window.__CORVESTA__&&window.__CORVESTA__.emit(event,JSON.parse(payload));";

}  // namespace

Shell::Shell() = default;
Shell::~Shell() = default;

void WebviewEvents::emit(std::string_view event, const ojson& payload) {
    std::string name(event);
    std::string body = jsonx::compact(payload);
    Shell* shell = &shell_;
    post([shell, name = std::move(name), body = std::move(body)] {
        if (!shell->window || !shell->window->alive()) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "event", "s", name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", body.c_str());
        // The arguments come out floating and the call does not take them over: hold them here and
        // let them go once the call has read them, or every event stays in memory for good.
        GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
        webkit_web_view_call_async_javascript_function(shell->window->webview(), kEmitBody, -1, args, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
        g_variant_unref(args);
    });
}

void Shell::show_main_window() {
    if (!window || !window->alive()) return;
    window->show();
    window->deiconify();
    window->present();
    events.emit("launcher://window-shown", nullptr);
}

bool Shell::refuse_close() {
    if (uninstall_mode) return false;
    if (!state.get<MinimizeToTray>().enabled.load()) return false;
    if (tray_present.load()) {
        window->hide();
        events.emit("launcher://window-hidden", nullptr);
        return true;
    }
    // Without a tray the window is minimised instead; where nothing minimises it (no window
    // manager) the close goes ahead once the settle time is up.
    window->iconify();
    window->when_iconify_settles([this](bool iconified) {
        if (iconified)
            events.emit("launcher://window-hidden", nullptr);
        else
            window->destroy();
    });
    return true;
}

void Shell::quit() {
    if (loop_ended()) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    post([] { gtk_main_quit(); });
}

void GtkDesktop::show_main_window() {
    Shell* s = &shell_;
    run_on_main([s] { s->show_main_window(); });
}

void GtkDesktop::hide_main_window() {
    (void)window_hide();
}
void GtkDesktop::minimize_main_window() {
    (void)window_minimize();
}

void GtkDesktop::notify(std::string_view title, std::string_view body) {
    notifications::send(std::string(title), std::string(body));
}

void GtkDesktop::set_tray_tooltip(std::string_view text) {
    Shell* s = &shell_;
    std::string t(text);
    run_on_main([s, t] {
        if (s->tray) s->tray->set_tooltip(t);
    });
}

bool GtkDesktop::has_tray() const {
    return shell_.tray_present.load();
}

Status GtkDesktop::open_path(const std::string& path) {
    return opener::open_with_desktop(path);
}
Status GtkDesktop::open_url(const std::string& url) {
    return opener::open_with_desktop(url);
}

bool GtkDesktop::has_main_window() {
    Shell* s = &shell_;
    return ask_main<bool>([s] { return s->window && s->window->alive(); }).value_or(false);
}

template <class T, class F>
Result<T> GtkDesktop::with_window(F&& fn) {
    Shell* s = &shell_;
    auto answer = ask_main<std::optional<T>>([s, fn]() -> std::optional<T> {
        if (!s->window || !s->window->alive()) return std::nullopt;
        return std::optional<T>(std::in_place, fn(*s->window));
    });
    if (!answer) return fail(std::string(kLoopGone));
    if (!*answer) return fail(std::string(kNoWindow));
    return std::move(**answer);
}

// Runs a window operation (a member of MainWindow, or a callable taking it) on the main thread.
template <class F>
Status GtkDesktop::on_window(F&& op) {
    auto r = with_window<bool>([op](MainWindow& w) {
        std::invoke(op, w);
        return true;
    });
    if (!r) return fail(r.error());
    return {};
}

Result<bool> GtkDesktop::ask_window(bool (MainWindow::*question)() const) {
    return with_window<bool>([question](MainWindow& w) { return (w.*question)(); });
}

Status GtkDesktop::window_show() {
    return on_window(&MainWindow::show);
}
Status GtkDesktop::window_hide() {
    return on_window(&MainWindow::hide);
}
Status GtkDesktop::window_minimize() {
    return on_window(&MainWindow::iconify);
}
Status GtkDesktop::window_unminimize() {
    return on_window(&MainWindow::deiconify);
}
Status GtkDesktop::window_focus() {
    return on_window(&MainWindow::present);
}

Status GtkDesktop::window_request_attention(bool on) {
    return on_window([on](MainWindow& w) { w.set_urgency(on); });
}

Result<bool> GtkDesktop::window_is_visible() {
    return ask_window(&MainWindow::is_visible);
}
Result<bool> GtkDesktop::window_is_focused() {
    return ask_window(&MainWindow::is_focused);
}

Result<bool> GtkDesktop::window_is_minimized() {
    using State = std::pair<bool, std::chrono::milliseconds>;
    // A minimise just asked for may still be on its way: look again until it shows or its
    // settle time is up, waiting here rather than in the loop.
    for (;;) {
        auto answer = with_window<State>([](MainWindow& w) {
            return State{w.is_iconified(), w.iconify_settle_left()};
        });
        if (!answer) return fail(answer.error());
        auto [iconified, left] = *answer;
        if (iconified || left.count() == 0) return iconified;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
}

namespace {

std::optional<WindowPoint> origin_or_none(bool known, int x, int y) {
    if (!known) return std::nullopt;
    return WindowPoint{x, y};
}

}  // namespace

Result<WindowPoint> GtkDesktop::window_outer_position() {
    return with_window<WindowPoint>([](MainWindow& w) {
        int x = 0, y = 0;
        w.position(x, y);
        return WindowPoint{x, y};
    });
}
Result<WindowSize> GtkDesktop::window_inner_size() {
    return with_window<WindowSize>([](MainWindow& w) {
        int width = 0, height = 0;
        w.size(width, height);
        return WindowSize{uint32_t(std::max(width, 0)), uint32_t(std::max(height, 0))};
    });
}
Result<bool> GtkDesktop::window_is_maximized() {
    return ask_window(&MainWindow::is_maximized);
}
Result<bool> GtkDesktop::window_is_always_on_top() {
    return ask_window(&MainWindow::is_keep_above);
}
Result<std::optional<WindowPoint>> GtkDesktop::primary_monitor_position() {
    return with_window<std::optional<WindowPoint>>([](MainWindow& w) {
        int x = 0, y = 0;
        bool known = w.primary_monitor_origin(x, y);
        return origin_or_none(known, x, y);
    });
}
Result<std::optional<WindowPoint>> GtkDesktop::current_monitor_position() {
    return with_window<std::optional<WindowPoint>>([](MainWindow& w) {
        int x = 0, y = 0;
        bool known = w.current_monitor_origin(x, y);
        return origin_or_none(known, x, y);
    });
}
Status GtkDesktop::window_maximize() {
    return on_window(&MainWindow::maximize);
}
Status GtkDesktop::window_unmaximize() {
    return on_window(&MainWindow::unmaximize);
}
Status GtkDesktop::window_set_always_on_top(bool on) {
    return on_window([on](MainWindow& w) { w.set_keep_above(on); });
}
Status GtkDesktop::window_set_fullscreen(bool on) {
    return on_window([on](MainWindow& w) { w.set_fullscreen(on); });
}
Status GtkDesktop::window_set_inner_size(WindowSize size) {
    return on_window([size](MainWindow& w) {
        w.resize_to(int(std::min<uint32_t>(size.width, INT_MAX)),
                    int(std::min<uint32_t>(size.height, INT_MAX)));
    });
}
Status GtkDesktop::window_set_outer_position(WindowPoint at) {
    return on_window([at](MainWindow& w) { w.move_to(at.x, at.y); });
}

namespace {

// A bus answer that arrives on the main thread, waited for from a worker for a bounded time.
template <class T>
struct BusAnswer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;

    void set(T v) {
        std::lock_guard lock(m);
        value = std::move(v);
        cv.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        cv.wait_for(lock, limit, [&] { return value.has_value(); });
        return value;
    }
};

constexpr std::chrono::milliseconds kBusWait{3000};

}  // namespace

// The bus name is offered on the main thread; the caller waits at most 3 s for the bus to
// confirm it and goes on either way.
void GtkDesktop::offer_single_instance() {
    Shell* s = &shell_;
    auto answer = std::make_shared<BusAnswer<bool>>();
    bool posted = run_on_main(
        [s, answer] {
            if (!s->single_instance) return answer->set(true);
            s->single_instance->offer([answer] { answer->set(true); });
        },
        kBusWait);
    if (posted && !on_main_thread()) (void)answer->wait(kBusWait);
}

Status GtkDesktop::reclaim_single_instance() {
    Shell* s = &shell_;
    auto answer = std::make_shared<BusAnswer<Status>>();
    bool posted = run_on_main(
        [s, answer] {
            if (!s->single_instance) return answer->set(Status{});
            s->single_instance->reclaim([answer](Status r) { answer->set(std::move(r)); });
        },
        kBusWait);
    if (!posted) return fail(std::string(kLoopGone));
    if (on_main_thread()) return {};
    auto got = answer->wait(kBusWait);
    if (!got) return fail("шина сеанса не ответила");
    return *got;
}

}  // namespace corvesta::gui
