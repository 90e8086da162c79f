#include "gui/single_instance.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "gui/main_loop.hpp"
#include "platform/os_error.hpp"

namespace corvesta::gui {

namespace {

constexpr const char* kMethod = "Activate";

std::string error_text(DBusError& e) {
    std::string t = e.message ? e.message : (e.name ? e.name : "неизвестная ошибка");
    dbus_error_free(&e);
    return t;
}

}  // namespace

std::string SingleInstance::bus_name(const std::string& identifier) {
    return identifier + ".SingleInstance";
}

std::string SingleInstance::object_path(const std::string& identifier) {
    std::string p = "/";
    for (char c : identifier) p += (c == '.' || c == '-') ? '/' : c;
    return p + "/SingleInstance";
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& identifier,
                                                        const std::vector<std::string>& argv,
                                                        std::function<void()> on_second_instance) {
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!conn) return fail(error_text(err));
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    std::string name = bus_name(identifier), path = object_path(identifier);
    int r = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (r == -1) {
        std::string t = error_text(err);
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return fail(t);
    }
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && r != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
        // Another launcher runs: hand it this start and leave.
        DBusMessage* call = dbus_message_new_method_call(name.c_str(), path.c_str(), name.c_str(), kMethod);
        DBusMessageIter it, arr;
        dbus_message_iter_init_append(call, &it);
        dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
        for (const auto& a : argv) {
            std::string clean = lossy_utf8(a);
            const char* c = clean.c_str();
            dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &c);
        }
        dbus_message_iter_close_container(&it, &arr);
        char cwd_buf[4096];
        std::string cwd = lossy_utf8(::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "");
        const char* c = cwd.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &c);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, &err);
        dbus_message_unref(call);
        if (reply)
            dbus_message_unref(reply);
        else
            eprintln(fmt::format("[single-instance] запущенный лаунчер не ответил: {}", error_text(err)));
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
        return Outcome{Role::Second, nullptr};
    }
    std::unique_ptr<SingleInstance> s(new SingleInstance());
    s->conn_ = conn;
    s->name_ = name;
    s->path_ = path;
    s->on_second_ = std::move(on_second_instance);
    static const DBusObjectPathVTable vtable = {
        nullptr,
        [](DBusConnection* c, DBusMessage* m, void* self) -> DBusHandlerResult {
            auto* si = static_cast<SingleInstance*>(self);
            if (!dbus_message_is_method_call(m, si->name_.c_str(), kMethod))
                return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            // Only the user's own processes may bring the window up.
            DBusError e;
            dbus_error_init(&e);
            const char* sender = dbus_message_get_sender(m);
            unsigned long uid =
                sender ? dbus_bus_get_unix_user(c, sender, &e) : static_cast<unsigned long>(-1);
            if (dbus_error_is_set(&e)) dbus_error_free(&e);
            DBusMessage* reply;
            if (uid == static_cast<unsigned long>(::getuid())) {
                reply = dbus_message_new_method_return(m);
                auto cb = si->on_second_;
                if (cb) post(cb);
            } else {
                reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "не тот пользователь");
            }
            if (reply) {
                dbus_connection_send(c, reply, nullptr);
                dbus_message_unref(reply);
            }
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    dbus_connection_register_object_path(conn, path.c_str(), &vtable, s.get());
    SingleInstance* raw = s.get();
    s->thread_ = std::thread([raw] { raw->listen(); });
    return Outcome{Role::First, std::move(s)};
}

void SingleInstance::listen() {
    pthread_setname_np(pthread_self(), "single-instance");
    while (dbus_connection_read_write_dispatch(conn_, -1)) {
    }
}

void SingleInstance::release() {
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_release_name(conn_, name_.c_str(), &err);
    if (dbus_error_is_set(&err))
        eprintln(fmt::format("[single-instance] имя не освобождено: {}", error_text(err)));
}

Status SingleInstance::reclaim() {
    DBusError err;
    dbus_error_init(&err);
    int r = dbus_bus_request_name(conn_, name_.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (r == -1) return fail(error_text(err));
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER && r != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER)
        return fail("имя уже занято другим процессом");
    return {};
}

SingleInstance::~SingleInstance() {
    // The listener lives as long as the process; it is never joined.
    if (thread_.joinable()) thread_.detach();
}

}  // namespace corvesta::gui
