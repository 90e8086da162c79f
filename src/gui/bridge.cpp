#include "gui/bridge.hpp"

#include <jsc/jsc.h>

#include <memory>

#include "core/acl.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "gui/main_loop.hpp"
#include "gui/shell.hpp"
#include "gui/webview.hpp"

namespace corvesta::gui {

namespace {

// Holds the pending reply and the script context its value is made in, until answered.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    PendingReply(const PendingReply&) = delete;
};

std::string answer_text(const Result<ojson>& r) {
    if (!r) return jsonx::compact(json{{"err", r.error()}});
    // Built around the value, so that a large byte answer is not copied into a JSON tree.
    return "{\"ok\":" + jsonx::wire_text(*r) + "}";
}

BridgeReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
    auto pending = std::make_shared<PendingReply>(reply, context);
    return [pending](Result<ojson> r) {
        std::string text = answer_text(r);
        auto deliver = [pending, text] {
            JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        };
        if (on_main_thread())
            deliver();
        else
            post(deliver);
    };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    BridgeReply answer = make_reply(reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) {
        answer(fail("Вызов лаунчера должен быть строкой JSON"));
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto msg = jsonx::parse_lenient(text);
    if (!msg || !msg->is_object() || !msg->contains("cmd") || !(*msg)["cmd"].is_string()) {
        answer(fail("Вызов лаунчера должен быть объектом {cmd, args}"));
        return TRUE;
    }
    std::string key = (*msg)["cmd"].get<std::string>();
    json args = msg->contains("args") && !(*msg)["args"].is_null() ? (*msg)["args"] : json::object();
    bool local = shell->window && is_local_page(shell->window->webview());
    handle_call(*shell, key, std::move(args), local, std::move(answer));
    return TRUE;
}

}  // namespace

void install_bridge(Shell& shell, WebKitUserContentManager* manager) {
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "corvesta", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::corvesta", G_CALLBACK(on_script_message),
                     &shell);
}

void handle_call(Shell& shell, const std::string& key, json args, bool local_page, BridgeReply reply) {
    std::string label = shell.window ? shell.window->label() : std::string();
    if (auto ok = acl::check(key, {label, local_page}); !ok) {
        reply(fail(ok.error()));
        return;
    }
    if (key.starts_with("plugin:")) {
        run_framework_operation(shell, key, args, std::move(reply));
        return;
    }
    auto once = std::make_shared<BridgeReply>(std::move(reply));
    bool known = dispatch_command(command_table(), key, std::move(args), shell.ctx,
                                  [once](Result<ojson> r) { (*once)(std::move(r)); });
    if (!known) (*once)(fail(not_found_text(key)));
}

}  // namespace corvesta::gui
