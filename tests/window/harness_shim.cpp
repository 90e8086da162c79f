// Test-only shim preloaded into the real launcher by the window tests (LD_PRELOAD). It does
// nothing unless CV_WINDOW_HARNESS names a socket; then, once the launcher's window with its
// webview exists, it connects there and answers JSON-line requests on the GTK main thread: run a
// script in the page, take a snapshot, report or close the window. The launcher itself has no
// knowledge of it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

struct Harness {
    std::string socket_path;
    int fd = -1;
    std::string inbuf;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    json navigations = json::array();   // every navigation the view was asked to decide on
    std::map<std::string, int> served;  // every path of the window's own files, with how often
    json first_request_libraries;       // the libraries mapped when the start document was asked for
};

Harness* g_harness = nullptr;

void send_line(const json& j) {
    if (!g_harness || g_harness->fd < 0) return;
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t w = ::send(g_harness->fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

WebKitWebView* find_view(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* k = kids; k && !found; k = k->next) found = find_view(GTK_WIDGET(k->data));
    g_list_free(kids);
    return found;
}

json window_info() {
    Harness& h = *g_harness;
    json j;
    GtkWindow* w = h.window;
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    GdkWindowState st = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    j["title"] = gtk_window_get_title(w) ? gtk_window_get_title(w) : "";
    j["width"] = width;
    j["height"] = height;
    j["x"] = x;
    j["y"] = y;
    j["visible"] = static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)));
    j["iconified"] = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    j["focused"] = static_cast<bool>(gtk_window_is_active(w));
    j["decorated"] = static_cast<bool>(gtk_window_get_decorated(w));
    j["resizable"] = static_cast<bool>(gtk_window_get_resizable(w));
    j["urgent"] = static_cast<bool>(gtk_window_get_urgency_hint(w));
    j["has_icon"] = gtk_window_get_icon(w) != nullptr;
    const char* uri = webkit_web_view_get_uri(h.view);
    j["uri"] = uri ? uri : "";
    j["loading"] = static_cast<bool>(webkit_web_view_is_loading(h.view));
    return j;
}

// The file names of the shared libraries this process has mapped now.
json mapped_libraries() {
    json out = json::array();
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return out;
    char line[4096];
    std::set<std::string> seen;
    while (std::fgets(line, sizeof line, f)) {
        const char* slash = std::strrchr(line, '/');
        if (!slash) continue;
        std::string name(slash + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (name.find(".so") != std::string::npos && seen.insert(name).second) out.push_back(name);
    }
    std::fclose(f);
    return out;
}

struct Pending {
    json id;
    std::string path;
};

void handle(const json& req) {
    Harness& h = *g_harness;
    json id = req.value("id", json());
    std::string op = req.value("op", "");
    if (op == "eval") {
        std::string body = req.value("js", "");
        auto* p = new Pending{id, {}};
        webkit_web_view_call_async_javascript_function(
            h.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* err = nullptr;
                JSCValue* v =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!v) {
                    send_line({{"id", p->id}, {"err", err ? err->message : "script failed"}});
                    if (err) g_error_free(err);
                } else {
                    json value = nullptr;
                    if (!jsc_value_is_undefined(v)) {
                        char* text = jsc_value_to_json(v, 0);
                        if (text) value = json::parse(text, nullptr, false);
                        g_free(text);
                    }
                    send_line({{"id", p->id}, {"ok", value}});
                    g_object_unref(v);
                }
                delete p;
            },
            p);
    } else if (op == "snapshot") {
        auto* p = new Pending{id, req.value("path", "")};
        webkit_web_view_get_snapshot(
            h.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                auto* p = static_cast<Pending*>(data);
                GError* err = nullptr;
                cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (!s) {
                    send_line({{"id", p->id}, {"err", err ? err->message : "snapshot failed"}});
                    if (err) g_error_free(err);
                } else {
                    bool ok = cairo_surface_write_to_png(s, p->path.c_str()) == CAIRO_STATUS_SUCCESS;
                    send_line({{"id", p->id}, {"ok", ok}});
                    cairo_surface_destroy(s);
                }
                delete p;
            },
            p);
    } else if (op == "navigations") {
        send_line({{"id", id}, {"ok", h.navigations}});
    } else if (op == "served") {
        send_line({{"id", id}, {"ok", h.served}});
    } else if (op == "libraries") {
        send_line({{"id", id},
                   {"ok", {{"first_request", h.first_request_libraries}, {"now", mapped_libraries()}}}});
    } else if (op == "window") {
        send_line({{"id", id}, {"ok", window_info()}});
    } else if (op == "resize") {
        gtk_window_resize(h.window, req.value("width", 0), req.value("height", 0));
        send_line({{"id", id}, {"ok", nullptr}});
    } else if (op == "move") {
        // As a window manager would place the window (for full screen, say).
        gtk_window_move(h.window, req.value("x", 0), req.value("y", 0));
        send_line({{"id", id}, {"ok", nullptr}});
    } else if (op == "sub_frame_helper") {
        // Sub-frames can run no script of a test's own under the page's policy; this user script
        // gives each one a helper that posts a bridge call to the top window from inside it.
        static const char* helper = R"js(if (window !== window.top) {
  window.__cvPostToTop = (message) => new Promise((ok) => {
    const id = Math.random();
    window.addEventListener('message', function on(e) {
      if (!e.data || e.data.corvesta !== 'answer' || e.data.id !== id) return;
      window.removeEventListener('message', on);
      ok(e.data);
    });
    window.parent.postMessage({ corvesta: 'call', id, message }, '*');
  });
})js";
        WebKitUserScript* script =
            webkit_user_script_new(helper, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(h.view), script);
        webkit_user_script_unref(script);
        send_line({{"id", id}, {"ok", nullptr}});
    } else if (op == "gtk_critical") {
        // A real assertion failure inside GTK, as a faulty caller would cause.
        gtk_widget_show(nullptr);
        send_line({{"id", id}, {"ok", nullptr}});
    } else if (op == "close") {
        // As the user's close button would: the launcher's close rule decides.
        send_line({{"id", id}, {"ok", nullptr}});
        gtk_window_close(h.window);
    } else {
        send_line({{"id", id}, {"err", "unknown op " + op}});
    }
}

gboolean on_input(gint fd, GIOCondition, gpointer) {
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return G_SOURCE_REMOVE;
    Harness& h = *g_harness;
    h.inbuf.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = h.inbuf.find('\n')) != std::string::npos) {
        std::string line = h.inbuf.substr(0, nl);
        h.inbuf.erase(0, nl + 1);
        json req = json::parse(line, nullptr, false);
        if (!req.is_discarded()) handle(req);
    }
    return G_SOURCE_CONTINUE;
}

// Sees each policy decision before the launcher's own handler settles it.
gboolean on_decide_policy(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
    if (n < 3 || !g_harness) return TRUE;
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&params[1]));
    auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    g_harness->navigations.push_back(uri ? uri : "");
    return TRUE;
}

gboolean look_for_window(gpointer) {
    Harness& h = *g_harness;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !h.view; t = t->next) {
        WebKitWebView* v = find_view(GTK_WIDGET(t->data));
        if (v) {
            h.view = v;
            h.window = GTK_WINDOW(t->data);
        }
    }
    g_list_free(tops);
    if (!h.view) return G_SOURCE_CONTINUE;
    g_object_add_weak_pointer(G_OBJECT(h.window), reinterpret_cast<gpointer*>(&h.window));
    g_signal_add_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, on_decide_policy,
                               nullptr, nullptr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, h.socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return G_SOURCE_REMOVE;
    }
    h.fd = fd;
    g_unix_fd_add(fd, G_IO_IN, on_input, nullptr);
    send_line({{"hello", static_cast<int>(::getpid())}});
    return G_SOURCE_REMOVE;
}

__attribute__((constructor)) void start_harness() {
    const char* path = std::getenv("CV_WINDOW_HARNESS");
    if (!path || !*path) return;
    // Only the launcher itself is driven; the programs it starts (the webview's processes,
    // openers) run without the shim.
    char exe[4096];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = 0;
    // Installed copies carry the launcher under its installed name.
    std::string self(exe);
    if (!self.ends_with("/corvesta-launcher") && !self.ends_with("/Corvesta")) return;
    ::unsetenv("LD_PRELOAD");
    g_harness = new Harness();
    g_harness->socket_path = path;
    g_timeout_add(50, look_for_window, nullptr);
}

}  // namespace

// The launcher's handler of its own scheme asks each request for its path first; seen here, every
// file the webview fetched is counted.
extern "C" const gchar* webkit_uri_scheme_request_get_path(WebKitURISchemeRequest* request) {
    using Real = const gchar* (*)(WebKitURISchemeRequest*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "webkit_uri_scheme_request_get_path"));
    const gchar* path = real(request);
    if (g_harness) {
        if (g_harness->served.empty()) g_harness->first_request_libraries = mapped_libraries();
        g_harness->served[path ? path : ""] += 1;
    }
    return path;
}

// Tests that serve the backend over TLS from a loopback fake name their CA in CV_TEST_TRUST_ANCHORS:
// it joins every trust store the launcher hands to a TLS context, beside the built-in anchors.
// OpenSSL is the launcher's, found once it has loaded it: the shim itself loads no library that
// the launcher would not have at start.
extern "C" void SSL_CTX_set_cert_store(SSL_CTX* ctx, X509_STORE* store) {
    using Real = void (*)(SSL_CTX*, X509_STORE*);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SSL_CTX_set_cert_store"));
    const char* anchors = std::getenv("CV_TEST_TRUST_ANCHORS");
    if (g_harness && store && anchors && *anchors) {
        static const auto bio_new_file =
            reinterpret_cast<decltype(&BIO_new_file)>(dlsym(RTLD_DEFAULT, "BIO_new_file"));
        static const auto read_pem =
            reinterpret_cast<decltype(&PEM_read_bio_X509)>(dlsym(RTLD_DEFAULT, "PEM_read_bio_X509"));
        static const auto add_cert =
            reinterpret_cast<decltype(&X509_STORE_add_cert)>(dlsym(RTLD_DEFAULT, "X509_STORE_add_cert"));
        static const auto x509_free =
            reinterpret_cast<decltype(&X509_free)>(dlsym(RTLD_DEFAULT, "X509_free"));
        static const auto bio_free = reinterpret_cast<decltype(&BIO_free)>(dlsym(RTLD_DEFAULT, "BIO_free"));
        if (BIO* bio = bio_new_file(anchors, "r")) {
            while (X509* cert = read_pem(bio, nullptr, nullptr, nullptr)) {
                add_cert(store, cert);
                x509_free(cert);
            }
            bio_free(bio);
        }
    }
    real(ctx, store);
}
