#include "gui/webview.hpp"

#include <libsoup/soup.h>

#include <string>

#include "core/app_config.hpp"
#include "core/embedded_assets.hpp"
#include "gui/c_edge.hpp"
#include "platform/xdg.hpp"

namespace corvesta::gui {

namespace {

void answer_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = assets::serve(assets::embedded_assets(), path ? path : "/");
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "файл интерфейса не найден");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The decoded bytes belong to this response only.
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // Once headers are set WebKit takes the type from them, so it goes there as well.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

bool uri_is_local(const char* uri) {
    if (!uri) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    bool local =
        scheme && host && g_ascii_strcasecmp(scheme, kScheme) == 0 && g_strcmp0(host, "localhost") == 0;
    g_uri_unref(parsed);
    return local;
}

// The window shows only the embedded interface: links to the outside open through the
// interface's commands, never in the window itself (it has no frame to navigate back with).
// A file the page made itself (a blob of its own origin, such as a saved crash report) is
// downloaded, never shown in place of the interface.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (uri_is_local(uri) || (uri && g_str_has_prefix(uri, "about:"))) return FALSE;
    if (uri && g_str_has_prefix(uri, "blob:") && uri_is_local(uri + 5)) {
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A decision that failed on our side is refused, never left to WebKit's default (which would
// navigate the window away).
gboolean decide_policy_at_edge(WebKitWebView* view, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
    constexpr gboolean kFailed = 2;
    gboolean handled = c_edge<decide_policy, kFailed>(view, decision, type, data);
    if (handled != kFailed) return handled;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A tooltip WebKit put up stays until the pointer moves, also over a screen it no longer belongs
// to; a route change drops it (the next hover asks WebKit anew).
void hide_tooltip_on_route_change(GObject* view, GParamSpec*, gpointer) {
    GtkWidget* widget = GTK_WIDGET(view);
    if (!gtk_widget_get_has_tooltip(widget)) return;
    gtk_widget_set_has_tooltip(widget, FALSE);
    gtk_widget_set_has_tooltip(widget, TRUE);
}

}  // namespace

WebKitWebContext* create_web_context() {
    WebKitWebsiteDataManager* data = nullptr;
    auto data_dir = xdg::app_data_dir(kAppIdentifier);
    auto cache = xdg::cache_home();
    if (data_dir && cache) {
        std::string cache_dir = (*cache / std::string(kAppIdentifier)).string();
        data = webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                               "base-cache-directory", cache_dir.c_str(), nullptr);
    }
    WebKitWebContext* context =
        data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
    if (data) g_object_unref(data);
    // Small memory caches, but not none: the viewer model keeps no resource without a user, so
    // every module and face the start document preloads was dropped at once and fetched again
    // when used, which held the first paint back.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(context, kScheme, c_edge<answer_scheme_request>, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return context;
}

WebKitWebView* create_webview(WebKitWebContext* context, WebKitUserContentManager* manager) {
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_at_edge), nullptr);
    g_signal_connect(view, "notify::uri", G_CALLBACK((c_edge<hide_tooltip_on_route_change>)), nullptr);
    // The theme's deepest background from the first frame, not white until the styles arrive.
    webkit_web_view_set_background_color(view, &kBackgroundRgba);
    return view;
}

bool is_local_page(WebKitWebView* view) {
    return view && uri_is_local(webkit_web_view_get_uri(view));
}

}  // namespace corvesta::gui
