// command-shell: drives the launcher's core from JSON lines on standard input (tests and manual
// checks). Never installed. Main thread reads input; answers come from any thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/game/cover.hpp"
#include "commands/game/jvm_error_file.hpp"
#include "commands/game/state_records.hpp"
#include "commands/menu_engine/channel.hpp"
#include "commands/uninstall/uninstaller.hpp"
#include "commands/update/install.hpp"
#include "commands/update/state_records.hpp"
#include "core/acl.hpp"
#include "core/app_state.hpp"
#include "core/command_table.hpp"
#include "core/data_dir.hpp"
#include "core/dispatcher.hpp"
#include "core/launcher_log.hpp"
#include "core/shared_state.hpp"
#include "core/startup.hpp"
#include "core/startup_options.hpp"
#include "platform/files.hpp"
#include "platform/net/http.hpp"

using namespace corvesta;

namespace {

std::mutex g_out;

// The lock covers the text, the newline and the flush together. Flushing per line lets a program
// reading through a pipe see each answer at once instead of when a buffer fills.
void print_text(const std::string& line) {
    std::lock_guard lk(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Invalid UTF-8 inside a string is replaced rather than making dump throw, so text such as a path
// with odd bytes still gets printed. The indent of -1 keeps the value on one line, which the line
// protocol depends on.
void print_line(const json& v) {
    print_text(v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The seam --fail-event NAME:N: the Nth emission of NAME throws, once, as a fault in the code
// that emits it would. The launcher itself never emits anything that throws.
struct EventFault {
    std::string name;
    size_t nth = 1;
    // Counts emissions of this name so far. It is atomic because events can be emitted from
    // several threads at once, and that also makes the struct immovable, hence the unique_ptr
    // wherever faults are stored.
    std::atomic<size_t> seen{0};
};

class LineEvents : public EventSink {
  public:
    void emit(std::string_view event, const ojson& payload) override {
        // fetch_add returns the count before this emission, hence the + 1. With NAME:2 the first
        // emission compares 1 with 2 and prints, the second compares 2 with 2 and throws before
        // anything is printed, and the third compares 3 and prints again.
        for (auto& f : faults)
            if (f->name == event && f->seen.fetch_add(1) + 1 == f->nth)
                throw std::runtime_error("проверочный сбой события " + f->name + " №" +
                                         std::to_string(f->nth));
        print_text("{\"event\":" + jsonx::compact(json(event)) + ",\"payload\":" + jsonx::wire_text(payload) +
                   "}");
    }
    std::vector<std::unique_ptr<EventFault>> faults;
};

// Desktop requests are printed, not carried out.
class LineDesktop : public Desktop {
  public:
    void show_main_window() override { print_line({{"desktop", "show_window"}}); }
    void hide_main_window() override { print_line({{"desktop", "hide_window"}}); }
    void minimize_main_window() override { print_line({{"desktop", "minimize_window"}}); }
    void notify(std::string_view title, std::string_view body) override {
        print_line({{"desktop", "notify"}, {"title", title}, {"body", body}});
    }
    void set_tray_tooltip(std::string_view text) override {
        print_line({{"desktop", "tray_tooltip"}, {"text", text}});
    }
    Status open_path(const std::string& path) override {
        print_line({{"desktop", "open_path"}, {"path", path}});
        return {};
    }
    Status open_url(const std::string& url) override {
        print_line({{"desktop", "open_url"}, {"url", url}});
        return {};
    }

    // A stand-in main window that does what it is told, so the window rules can be followed
    // through the printed requests.
    bool has_tray() const override { return tray; }
    bool has_main_window() override { return true; }
    Status window_show() override {
        return op("window_show", [this] { visible = true; });
    }
    Status window_hide() override {
        return op("window_hide", [this] { visible = false; });
    }
    Status window_minimize() override {
        return op("window_minimize", [this] { minimized = true; });
    }
    Status window_unminimize() override {
        return op("window_unminimize", [this] { minimized = false; });
    }
    Status window_focus() override {
        return op("window_focus", [this] { focused = true; });
    }
    Status window_request_attention(bool on) override {
        print_line({{"desktop", "window_request_attention"}, {"on", on}});
        return {};
    }
    // The queries print nothing and answer from the flags that the window requests have set, so a
    // command that checks the window and then acts follows its usual branches.
    Result<bool> window_is_visible() override { return visible.load(); }
    Result<bool> window_is_minimized() override { return minimized.load(); }
    Result<bool> window_is_focused() override { return focused.load(); }
    void offer_single_instance() override { print_line({{"desktop", "offer_single_instance"}}); }
    Status reclaim_single_instance() override {
        print_line({{"desktop", "reclaim_single_instance"}});
        return {};
    }

    // Geometry of the stand-in window: 1280 x 800 at (100, 80) on the one (primary) monitor.
    Result<WindowPoint> window_outer_position() override {
        std::lock_guard lk(geometry_m);
        return position;
    }
    Result<WindowSize> window_inner_size() override {
        std::lock_guard lk(geometry_m);
        return size;
    }
    Result<bool> window_is_maximized() override { return maximized.load(); }
    Result<bool> window_is_always_on_top() override { return on_top.load(); }
    Result<std::optional<WindowPoint>> primary_monitor_position() override { return WindowPoint{0, 0}; }
    Result<std::optional<WindowPoint>> current_monitor_position() override { return WindowPoint{0, 0}; }
    Status window_maximize() override {
        return op("window_maximize", [this] { maximized = true; });
    }
    Status window_unmaximize() override {
        return op("window_unmaximize", [this] { maximized = false; });
    }
    Status window_set_always_on_top(bool on) override {
        on_top = on;
        print_line({{"desktop", "window_set_always_on_top"}, {"on", on}});
        return {};
    }
    Status window_set_fullscreen(bool on) override {
        fullscreen = on;
        print_line({{"desktop", "window_set_fullscreen"}, {"on", on}});
        return {};
    }
    Status window_set_inner_size(WindowSize s) override {
        {
            // The lock ends before printing, so the geometry lock and the output lock are never
            // held together.
            std::lock_guard lk(geometry_m);
            size = s;
        }
        print_line({{"desktop", "window_set_inner_size"}, {"width", s.width}, {"height", s.height}});
        return {};
    }
    Status window_set_outer_position(WindowPoint p) override {
        {
            std::lock_guard lk(geometry_m);
            position = p;
        }
        print_line({{"desktop", "window_set_outer_position"}, {"x", p.x}, {"y", p.y}});
        return {};
    }

    // Plain bool, because main sets it once before the first command can run. The flags below can
    // change while commands run on other threads and are therefore atomic.
    bool tray = false;
    std::atomic<bool> visible{true}, minimized{false}, focused{true};
    std::atomic<bool> maximized{false}, on_top{false}, fullscreen{false};
    // Guards position and size, which have two fields each: without it a reader could see a new x
    // with an old y.
    std::mutex geometry_m;
    WindowPoint position{100, 80};
    WindowSize size{1280, 800};

  private:
    // Applies the change before printing it, so whoever reads the line and then sends a query
    // finds the new state already in place.
    template <class F>
    Status op(std::string_view what, F&& change) {
        change();
        print_line({{"desktop", what}});
        return {};
    }
};

// Counts requests whose answer is still due. Every add must be matched by exactly one done: a
// missing one would leave wait blocked for good. The count may touch zero many times while input
// is still being read, which is harmless because wait tests the count itself and does not rely on
// catching a notification.
struct Pending {
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    void add() {
        std::lock_guard lk(m);
        ++n;
    }
    void done() {
        std::lock_guard lk(m);
        if (--n == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(m);
        cv.wait(lk, [this] { return n == 0; });
    }
};

// Lines of standard input. A request can be megabytes: the buffer grows with realloc, which
// moves large blocks without copying, and the bytes are scanned once.
class LineReader {
  public:
    ~LineReader() { std::free(buf_); }
    // The next line without its '\n'; none at the end of input (a last line without '\n' counts).
    std::optional<std::string_view> next() {
        // The returned view points into the buffer and holds only until the next call, which may
        // move or reallocate the bytes. Unread data lies between pos_ and end_, with pos_ <= end_
        // <= cap_. Example: with "ab\ncd" buffered, the first call returns "ab" and sets pos_ to
        // 3; the second finds no newline, moves "cd" to the front, sets end_ to 2 and reads more
        // behind it.
        for (size_t scanned = pos_;;) {
            // The comparison keeps memchr away from the null buffer of the first call and from an
            // empty range.
            auto* nl = end_ > scanned ? static_cast<char*>(std::memchr(buf_ + scanned, '\n', end_ - scanned))
                                      : nullptr;
            if (nl) {
                std::string_view line(buf_ + pos_, static_cast<size_t>(nl - (buf_ + pos_)));
                pos_ = static_cast<size_t>(nl - buf_) + 1;
                return line;
            }
            // Everything up to here has no newline, so the next pass searches only the newly read
            // bytes.
            scanned = end_;
            if (eof_) {
                // Nothing left over means the input is finished. Otherwise the unterminated rest
                // is handed out once, and the call after that ends here.
                if (pos_ == end_) return std::nullopt;
                std::string_view line(buf_ + pos_, end_ - pos_);
                pos_ = end_;
                return line;
            }
            if (pos_ > 0) {  // drop what was handed out
                std::memmove(buf_, buf_ + pos_, end_ - pos_);
                end_ -= pos_;
                scanned -= pos_;
                pos_ = 0;
            }
            // Keeps at least 65536 bytes free for each read. The first call allocates 131072; once
            // 70000 bytes are held, only 61072 are free and the buffer doubles to 262144. The free
            // space must never be zero, since a read of zero bytes returns 0 and would pass for
            // the end of input.
            if (cap_ - end_ < 65536) {
                cap_ = std::max<size_t>(cap_ * 2, 131072);
                buf_ = static_cast<char*>(std::realloc(buf_, cap_));
                if (!buf_) std::abort();
            }
            ssize_t k = ::read(0, buf_ + end_, cap_ - end_);
            if (k < 0 && errno == EINTR) continue;
            // A read error other than an interruption counts as the end of input, so bytes already
            // buffered are still delivered.
            if (k <= 0)
                eof_ = true;
            else
                end_ += static_cast<size_t>(k);
        }
    }

  private:
    char* buf_ = nullptr;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    bool eof_ = false;
};

// Returns the exit status for a bad command line, so main can print the help and leave in one
// statement.
int usage() {
    std::fputs(
        "usage: command-shell [--acl main] [--tray] [--trust-anchors FILE]\n"
        "                     [--connect-to HOST:PORT:ADDR:PORT]... [--machine-root DIR]\n"
        "                     [--low-speed-window MS] [--retry-pause MS] [--probe-limit MS]\n"
        "                     [--uihost-release-key HEX] [--boot-wait-ms N] [--cover-release-ms N]\n"
        "                     [--uninstall] [--uninstall-relocated] [--install-root DIR]\n"
        "                     [--fail-event NAME:N]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    scrub_environment();
    raise_open_files_limit();
    reserve_descriptor_table();
    // Before anything opens the data folder: a move a killed run left behind is settled first.
    finish_interrupted_move();
    if (auto d = default_data_dir()) init_launcher_log(*d);
    // As the launcher's set-up does: raw error files of games that outlived their launcher.
    if (auto d = resolve_data_dir(true)) game::place_ended_jvm_error_files_at_start(*d);
    install_panic_hook();
    install_launcher_logger();
    remove_handoff_variable();

    bool use_acl = false;
    bool tray = false;  // stands in for a tray icon in the window rules
    int64_t boot_wait_ms = 0;
    std::optional<int64_t> cover_release_ms;
    std::optional<std::string> release_key, machine_root;
    NetworkSeams seams;
    std::vector<std::unique_ptr<EventFault>> faults;
    // Collects only the arguments that the launcher's own parser is to see, behind the program
    // name as in a real argument list.
    std::vector<std::string> startup_args = {argv[0]};
    // Options with a value match only when another argument follows. A missing value, or an --acl
    // value other than main, therefore falls through to the last branch and prints the help.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--uninstall" || a == "--uninstall-relocated") {
            startup_args.push_back(a);
        } else if (a == "--install-root" && i + 1 < argc) {
            startup_args.push_back(a);
            startup_args.push_back(argv[++i]);
        } else if (a == "--tray") {
            tray = true;
        } else if (a == "--acl" && i + 1 < argc && std::string(argv[i + 1]) == "main") {
            use_acl = true;
            ++i;
        } else if (a == "--trust-anchors" && i + 1 < argc) {
            auto pem = files::read_file(argv[++i]);
            if (!pem) {
                std::fprintf(stderr, "command-shell: %s: %s\n", argv[i], pem.error().c_str());
                return 2;
            }
            seams.trust_anchors_pem = std::move(*pem);
        } else if (a == "--connect-to" && i + 1 < argc) {
            seams.connect_to.push_back(argv[++i]);
        } else if (a == "--low-speed-window" && i + 1 < argc) {
            seams.low_speed_window = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (a == "--retry-pause" && i + 1 < argc) {
            seams.retry_pause = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (a == "--probe-limit" && i + 1 < argc) {
            seams.probe_limit = std::chrono::milliseconds(std::atoll(argv[++i]));
        } else if (a == "--machine-root" && i + 1 < argc) {
            machine_root = argv[++i];
        } else if (a == "--uihost-release-key" && i + 1 < argc) {
            release_key = argv[++i];
        } else if (a == "--cover-release-ms" && i + 1 < argc) {
            cover_release_ms = std::atoll(argv[++i]);
        } else if (a == "--boot-wait-ms" && i + 1 < argc) {
            boot_wait_ms = std::atoll(argv[++i]);
        } else if (a == "--fail-event" && i + 1 < argc) {
            std::string event_and_count = argv[++i];  // NAME:N
            // Splits at the last colon, so a name may contain colons itself: "a:b:3" gives the
            // name "a:b" and the count 3. A count without digits parses as 0 and is refused below,
            // because emissions are counted from 1.
            auto colon = event_and_count.rfind(':');
            if (colon == std::string::npos || colon == 0) return usage();
            auto f = std::make_unique<EventFault>();
            f->name = event_and_count.substr(0, colon);
            f->nth = std::strtoull(event_and_count.c_str() + colon + 1, nullptr, 10);
            if (f->nth == 0) return usage();
            faults.push_back(std::move(f));
        } else {
            return usage();
        }
    }

    AppState state;
    state.get<StartupOptions>() = uninstall::vet_install_root(parse_startup_options(startup_args));
    LineEvents events;
    events.faults = std::move(faults);
    LineDesktop desktop;
    desktop.tray = tray;
    // State, events and desktop must outlive every command, including work still running in the
    // background. They are locals of main, which holds because main ends through _Exit and never
    // destroys them.
    CommandContext ctx{state, events, desktop};
    state.get<update::UpdateBootWait>().ms.store(boot_wait_ms);
    // Stored only when given, so the default stays in force otherwise.
    if (cover_release_ms)
        state.get<game::CoverState>().release_after_ready = std::chrono::milliseconds(*cover_release_ms);
    if (release_key) menu_engine::set_uihost_release_key(state, std::move(*release_key));
    if (machine_root) state.get<MachineFacts>().root = *machine_root;
    state.get<NetworkSeams>() = std::move(seams);
    setup_started().store(true);
    if (auto f = data_dir_override_file()) remember_override_file(state, *f);

    const CommandTable& table = command_table();
    Pending pending;
    LineReader input;
    while (auto next = input.next()) {
        std::string_view line = *next;
        // Blank lines get no answer at all; '\r' is in the set so that an empty line with a
        // Windows ending counts as blank.
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        auto msg = jsonx::parse_lenient(line);
        // The order matters: the key lookups are valid only once the value is known to be an
        // object. The answer carries a null id, since such a line gives no dependable one.
        if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
            print_line(
                {{"id", nullptr}, {"err", "command-shell: ожидался объект {\"id\",\"cmd\",\"args\"}"}});
            continue;
        }
        // The id is echoed back as it came, whatever its JSON type, and is null when absent.
        json id = msg->value("id", json());
        std::string name = (*msg)["cmd"].get<std::string>();
        // Moved out rather than copied, as arguments can be very large. Absent arguments become an
        // empty object.
        json args = msg->contains("args") ? std::move((*msg)["args"]) : json::object();
        // A refused request is answered here before it is counted, so this path must not call
        // done.
        if (use_acl) {
            if (auto ok = acl::check(name, {"main", true}); !ok) {
                print_line({{"id", id}, {"err", ok.error()}});
                continue;
            }
        }
        // Counted before dispatch, because the answer may arrive on another thread before
        // dispatch_command returns.
        pending.add();
        // Takes its own copy of the id, since the answer can come after this loop pass is over. It
        // prints first and calls done last, so once wait returns every counted answer has been
        // written.
        auto reply = [id, &pending](Result<ojson> r) {
            if (r)
                print_text("{\"id\":" + jsonx::compact(id) + ",\"ok\":" + jsonx::wire_text(*r) + "}");
            else
                print_line({{"id", id}, {"err", r.error()}});
            pending.done();
        };
        // A false result means the name was not found. The loop then answers and settles the count
        // itself, which relies on reply not having been called in that case.
        if (!dispatch_command(table, name, std::move(args), ctx, reply)) {
            print_line({{"id", id}, {"err", not_found_text(name)}});
            pending.done();
        }
    }
    pending.wait();
    // Runs after the last answer, so no counted request is still waiting while the cleanup works.
    if (state.get<StartupOptions>().uninstall_mode) uninstall::run_exit_cleanup(state);
    // _Exit does not flush stdio buffers, so anything still held there would be lost without this.
    std::fflush(stdout);
    // Detached background work (brokers, reports) must not hold the process after input ends.
    std::_Exit(0);
}
