#include "gui/bridge.hpp"

#include <jsc/jsc.h>

#include <memory>
#include <string>

#include "core/acl.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "gui/c_edge.hpp"
#include "gui/main_loop.hpp"
#include "gui/shell.hpp"
#include "gui/webview.hpp"

namespace corvesta::gui {

namespace {

// The handler lives in a script world of its own, so no script of the page can reach it. Only the
// relay below runs there, and only in the top frame of the embedded pages.
constexpr const char* kBridgeWorld = "corvesta-bridge";

// The relay: takes the calls the top window posts to itself, hands their text to the handler and
// posts the answer back the same way. A call posted by a sub-frame is refused: the bridge serves
// the launcher's own window, not whatever a frame inside it runs.
constexpr const char* kRelayScript = R"js((() => {
  const handler = window.webkit.messageHandlers.corvesta;
  const origin = window.location.origin;
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (event.origin !== origin || !event.source || !m || typeof m !== 'object' || m.corvesta !== 'call') return;
    const from = event.source;
    const answer = (reply) => from.postMessage({ corvesta: 'answer', id: m.id, ...reply }, origin);
    if (from !== window) {
      answer({ failure: 'Вызов лаунчера из вложенного фрейма отклонён' });
      return;
    }
    handler.postMessage(m.message).then(
      (raw) => answer({ raw }),
      (e) => answer({ failure: String((e && e.message) || e) }));
  });
})();)js";

// Tells the page's own scripts that the relay listens (they cannot see its world).
constexpr const char* kMarkerScript =
    "Object.defineProperty(window, '__CORVESTA_NATIVE__', { value: true });";

void add_top_frame_script(WebKitUserContentManager* manager, const char* source, const char* world) {
    static const std::string pages = std::string(kStartUri) + "*";
    const char* allow[] = {pages.c_str(), nullptr};
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow,
                                                 nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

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

void handle_call(Shell& shell, const std::string& key, json args, bool local_page, BridgeReply reply);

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
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "corvesta", kBridgeWorld);
    g_signal_connect(manager, "script-message-with-reply-received::corvesta",
                     G_CALLBACK((c_edge<on_script_message>)), &shell);
    add_top_frame_script(manager, kRelayScript, kBridgeWorld);
    add_top_frame_script(manager, kMarkerScript, nullptr);
}

namespace {

// One call by its command key (own command or "plugin:…" operation), already parsed.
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

}  // namespace

}  // namespace corvesta::gui
