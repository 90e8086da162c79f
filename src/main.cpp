// Entry of the desktop launcher: the start-up sequence, then the GTK main loop (main thread).
#include <pthread.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/uninstall/uninstaller.hpp"
#include "core/data_dir.hpp"
#include "core/launcher_log.hpp"
#include "core/startup.hpp"
#include "core/startup_options.hpp"
#include "gui/app.hpp"
#include "gui/glib_log.hpp"

using namespace corvesta;

namespace {

// Builds the application context on its own thread with an 8 MiB stack, as the webview stack
// and the embedded tables need deep recursion during construction.
bool build_context_on_big_stack(gui::AppContext& out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    struct Job {
        gui::AppContext* out;
        bool ok = false;
    } job{&out};
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->ok = run_guarded("context", [&] { *j->out = gui::generated_context(); });
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        report_panic("startup", "unable to create thread with 8MiB stack");
        std::abort();
    }
    pthread_join(th, nullptr);
    return job.ok;
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();
    scrub_environment();
    choose_webview_painting();
    raise_open_files_limit();
    reserve_descriptor_table();
    // Before anything opens the data folder: a move a killed run left behind is settled first.
    finish_interrupted_move();
    if (auto d = default_data_dir()) init_launcher_log(*d);
    install_panic_hook();
    install_launcher_logger();
    gui::install_glib_log_writer();
    std::vector<std::string> args(argv, argv + argc);
    StartupOptions startup = uninstall::vet_install_root(parse_startup_options(args));
    remove_handoff_variable();
    start_window_watchdog();

    gui::AppContext context;
    if (!build_context_on_big_stack(context)) {
        eprintln("[startup] generated context failed during creation");
        return 101;
    }
    auto app = gui::App::create(std::move(context), std::move(startup));
    if (!app) {
        log_both(fmt::format("[startup] приложение не собралось: {}", app.error()));
        eprintln(fmt::format("Corvesta Launcher: не удалось запуститься: {}", app.error()));
        return 1;
    }
    return (*app)->run();
}
