/*
 * Builds a Notify call for the session bus's notification service and sends it without waiting for
 * an answer. set_icon_path stores a path that later sends copy, with one mutex guarding it between
 * threads. send returns silently when it gets no connection or no message, and releases the
 * references it holds on each way out.
 */
#include "gui/notifications.hpp"

#include <dbus/dbus.h>

#include <mutex>

#include "core/app_config.hpp"
#include "platform/os_error.hpp"

namespace corvesta::gui::notifications {

namespace {

std::mutex g_m;
std::string g_icon;

}  // namespace

void set_icon_path(std::string path) {
    std::lock_guard lk(g_m);
    g_icon = std::move(path);
}

void send(const std::string& title, const std::string& body) {
    std::string icon;
    {
        // The lock covers only the copy, so a slow bus does not hold up set_icon_path.
        std::lock_guard lk(g_m);
        icon = lossy_utf8(g_icon);
    }
    // The bus refuses text that is not UTF-8.
    std::string summary_text = lossy_utf8(title), body_text = lossy_utf8(body);
    DBusError err;
    dbus_error_init(&err);
    // This connection is shared within the process, so it is unreferenced at the end and must not
    // be closed.
    DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, &err);
    if (!bus) {
        dbus_error_free(&err);
        return;
    }
    // The shared connection must never end the launcher when the bus goes away.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage* msg =
        dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify");
    if (!msg) {
        dbus_connection_unref(bus);
        return;
    }
    std::string app(kProductName);
    const char* app_name = app.c_str();
    dbus_uint32_t replaces = 0;
    const char* icon_c = icon.c_str();
    const char* summary = summary_text.c_str();
    const char* text = body_text.c_str();
    dbus_int32_t timeout = -1;
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(msg, &it);
    // Order and types must match the signature susssasa{sv}i. The two empty arrays are still
    // opened and closed, since leaving them out would change it. A replaces of 0 asks for a new
    // notification, and a timeout of -1 leaves the duration to the service.
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app_name);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon_c);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
    dbus_message_set_no_reply(msg, TRUE);
    dbus_connection_send(bus, msg, nullptr);
    // Sending only queues the message; the flush writes it out before the references are dropped.
    dbus_connection_flush(bus);
    dbus_message_unref(msg);
    dbus_connection_unref(bus);
}

}  // namespace corvesta::gui::notifications
