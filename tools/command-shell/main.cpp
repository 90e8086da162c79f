// command-shell: drives the launcher's core from JSON lines on standard input (tests and manual
// checks). Never installed. Main thread reads input; answers come from any thread.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "acl.hpp"
#include "app_state.hpp"
#include "command_table.hpp"
#include "data_dir.hpp"
#include "dispatcher.hpp"
#include "launcher_log.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "startup.hpp"
#include "startup_options.hpp"

using namespace corvesta;

namespace {

std::mutex g_out;

void print_line(const json& v) {
    std::string line = v.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lk(g_out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class LineEvents : public EventSink {
  public:
    void emit(std::string_view event, const json& payload) override {
        print_line({{"event", event}, {"payload", payload}});
    }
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
    void request(std::string_view what, std::string_view detail) override {
        print_line({{"desktop", what}, {"detail", detail}});
    }
};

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

int usage() {
    std::fputs(
        "usage: command-shell [--acl main] [--trust-anchors FILE] [--connect-to HOST:PORT:ADDR:PORT]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    scrub_environment();
    raise_open_files_limit();
    if (auto d = default_data_dir()) init_launcher_log(*d);
    install_panic_hook();
    remove_handoff_variable();

    bool use_acl = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--acl" && i + 1 < argc && std::string(argv[i + 1]) == "main") {
            use_acl = true;
            ++i;
        } else if (a == "--trust-anchors" && i + 1 < argc) {
            auto pem = files::read_file(argv[++i]);
            if (!pem) {
                std::fprintf(stderr, "command-shell: %s: %s\n", argv[i], pem.error().c_str());
                return 2;
            }
            http::set_test_trust_anchors(*pem);
        } else if (a == "--connect-to" && i + 1 < argc) {
            http::add_test_connect_to(argv[++i]);
        } else {
            return usage();
        }
    }

    AppState state;
    LineEvents events;
    LineDesktop desktop;
    CommandContext ctx{state, events, desktop};
    setup_started().store(true);
    if (auto f = data_dir_override_file()) remember_override_file(state, *f);

    const CommandTable& table = command_table();
    Pending pending;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto msg = jsonx::parse_lenient(line);
        if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
            print_line(
                {{"id", nullptr}, {"err", "command-shell: ожидался объект {\"id\",\"cmd\",\"args\"}"}});
            continue;
        }
        json id = msg->value("id", json());
        std::string name = (*msg)["cmd"].get<std::string>();
        json args = msg->value("args", json::object());
        if (use_acl) {
            if (auto ok = acl::check(name, {"main", true}); !ok) {
                print_line({{"id", id}, {"err", ok.error()}});
                continue;
            }
        }
        pending.add();
        auto reply = [id, &pending](Result<json> r) {
            if (r)
                print_line({{"id", id}, {"ok", *r}});
            else
                print_line({{"id", id}, {"err", r.error()}});
            pending.done();
        };
        if (!dispatch_command(table, name, std::move(args), ctx, reply)) {
            print_line({{"id", id}, {"err", not_found_text(name)}});
            pending.done();
        }
    }
    pending.wait();
    std::fflush(stdout);
    // Detached background work (brokers, reports) must not hold the process after input ends.
    std::_Exit(0);
}
