// The "plugin:…" operations the interface may call: window bar (minimise, close, drag,
// maximise toggle), the folder/file open dialog, opening links and notifications. Main thread.
#include <memory>

#include <fmt/format.h>

#include "commands/desktop/links.hpp"
#include "gui/bridge.hpp"
#include "gui/c_edge.hpp"
#include "gui/main_loop.hpp"
#include "gui/notifications.hpp"
#include "gui/shell.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta::gui {

namespace {

// A missing key, a non-string value or args that are not an object all give an empty string, so
// callers cannot tell an absent text from an empty one.
std::string text_arg(const json& args, const char* key) {
    if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
    return {};
}

// Only a JSON true counts: the string "true" and the number 1 both read as false.
bool bool_arg(const json& args, const char* key) {
    return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

struct DialogCall {
    GtkFileChooserNative* dialog;
    bool multiple;
    BridgeReply reply;
};

// Takes back the DialogCall that open_dialog released into the signal, so it is freed on every way
// out. Anything but an accept answers null. With two files accepted, a multiple dialog answers an
// array of both paths; a single one answers its path as a bare string.
void on_dialog_response(GtkNativeDialog* d, int response, gpointer p) {
    std::unique_ptr<DialogCall> c(static_cast<DialogCall*>(p));
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
        json list = json::array();
        for (GSList* f = files; f; f = f->next) list.push_back(lossy_utf8(static_cast<char*>(f->data)));
        g_slist_free_full(files, g_free);
        if (c->multiple)
            answer = list;
        else if (!list.empty())
            answer = list[0];
    }
    // Drops the reference open_dialog got at creation; the chosen names were copied out above, so
    // the answer no longer needs the dialog.
    g_object_unref(c->dialog);
    c->reply(answer);
}

void open_dialog(Shell& shell, const json& args, BridgeReply reply) {
    bool directory = bool_arg(args, "directory");
    bool multiple = bool_arg(args, "multiple");
    std::string title = text_arg(args, "title");
    if (title.empty()) title = directory ? "Выберите папку" : "Выберите файл";
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), shell.window ? shell.window->gtk() : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "Выбрать",
        "Отмена");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple ? TRUE : FALSE);
    // The dialog is shown without blocking, so the reply has to outlive this call; from here the
    // response handler owns the record.
    auto* call = new DialogCall{dialog, multiple, std::move(reply)};
    g_signal_connect(dialog, "response", G_CALLBACK((c_edge<on_dialog_response>)), call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

// Reached from handle_call after the access check has passed. Keys are compared whole, and each
// branch either answers once or hands the reply on to whatever finishes later.
void run_framework_operation(Shell& shell, const std::string& key, const json& args, BridgeReply reply) {
    MainWindow* w = shell.window && shell.window->alive() ? shell.window.get() : nullptr;
    // Runs op and then answers null; it borrows w and reply by reference, so it must only be used
    // before this function returns.
    auto window_op = [&](auto&& op) {
        if (!w) return reply(fail("главное окно не найдено"));
        op(*w);
        reply(nullptr);
    };
    if (key == "plugin:window|minimize") return window_op([](MainWindow& m) { m.iconify(); });
    if (key == "plugin:window|start_dragging") return window_op([](MainWindow& m) { m.start_dragging(); });
    if (key == "plugin:window|toggle_maximize") return window_op([](MainWindow& m) { m.toggle_maximize(); });
    if (key == "plugin:window|close") {
        if (!w) return reply(fail("главное окно не найдено"));
        reply(nullptr);
        // After the answer has gone out: the close may end the application.
        Shell* s = &shell;
        // post never runs its work inline, even on this thread. The window is looked up again
        // because it may be gone by the time the loop gets here.
        post([s] {
            if (s->window && s->window->alive()) s->window->request_close();
        });
        return;
    }
    if (key == "plugin:window|is_maximized") {
        if (!w) return reply(fail("главное окно не найдено"));
        return reply(w->is_maximized());
    }
    if (key == "plugin:dialog|open") return open_dialog(shell, args, std::move(reply));
    if (key == "plugin:opener|open_url") {
        std::string url = text_arg(args, "url");
        // The same schemes as the launcher's own link command.
        if (!desktop::allowed_link(url))
            return reply(fail(fmt::format("Схема адреса не разрешена: {}", url)));
        Desktop* desktop = &shell.desktop;
        // Opening happens on a worker, so the GTK thread is not held up; the bridge's reply posts
        // the answer back to the main thread. The lambda owns its copy of the url but only points
        // at desktop, so the shell must outlive the worker.
        runtime::spawn_blocking_raw([desktop, url, reply] {
            auto st = desktop->open_url(url);
            if (st)
                reply(nullptr);
            else
                reply(fail(fmt::format("Не удалось открыть ссылку: {}", st.error())));
        });
        return;
    }
    if (key == "plugin:notification|notify") {
        // Both argument shapes work: {"options": {"title": "A"}} and {"title": "A"} each give the
        // title A.
        const json& o = args.is_object() && args.contains("options") && args["options"].is_object()
                            ? args["options"]
                            : args;
        notifications::send(text_arg(o, "title"), text_arg(o, "body"));
        return reply(nullptr);
    }
    reply(fail(fmt::format("Command {} not found", key)));
}

}  // namespace corvesta::gui
