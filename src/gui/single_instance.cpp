/*
 * Keeps one launcher per session by owning a bus name derived from the application's identifier.
 * `acquire` either wins the name and returns a live service, or sends this start to the owner as a
 * method call and reports Second. A live service is driven by the GTK main loop: a descriptor
 * watch and one idle turn both end in `dispatch_queued`, which leads to `on_message` for later
 * starts and to `on_reply` for answers from the bus. `offer` and `reclaim` ask for the same name
 * again with other flags, and their answers come back by that same dispatch, so they need the main
 * loop to be turning.
 */
#include "gui/single_instance.hpp"

#include <dbus/dbus.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "gui/c_edge.hpp"
#include "gui/main_loop.hpp"
#include "platform/os_error.hpp"

namespace corvesta::gui {

namespace {

constexpr const char* kMethod = "Activate";
// A bus daemon that does not answer within this is given up on; the caller goes on either way.
constexpr int kBusCallTimeoutMs = 3000;

// The text is copied before `dbus_error_free` releases the strings it came from. An error that was
// never set has neither message nor name and gets the fixed text.
std::string error_text(DBusError& e) {
    std::string t = e.message ? e.message : (e.name ? e.name : "неизвестная ошибка");
    dbus_error_free(&e);
    return t;
}

}  // namespace

// What the bus and the main loop call back; nothing may unwind through their frames (c_edge).
struct SingleInstance::Callbacks {
    static DBusHandlerResult on_message(DBusConnection* c, DBusMessage* m, void* self) {
        auto* si = static_cast<SingleInstance*>(self);
        // The interface is the bus name itself, just as `acquire` builds the call. Anything else
        // is left to libdbus.
        if (!dbus_message_is_method_call(m, si->name_.c_str(), kMethod))
            return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
        // Only the user's own processes may bring the window up.
        DBusError e;
        dbus_error_init(&e);
        const char* sender = dbus_message_get_sender(m);
        // A missing sender or a failed lookup gives the largest unsigned long, which no real user
        // id equals, so the call is denied. With user 1000 on both sides, 1000 == 1000 lets it
        // through.
        unsigned long uid = sender ? dbus_bus_get_unix_user(c, sender, &e) : static_cast<unsigned long>(-1);
        if (dbus_error_is_set(&e)) dbus_error_free(&e);
        DBusMessage* reply;
        if (uid == static_cast<unsigned long>(::getuid())) {
            reply = dbus_message_new_method_return(m);
            // The message's arguments and folder are not read, since the callback takes none. A
            // copy is posted, so it does not depend on this object's member afterwards.
            auto cb = si->on_second_;
            if (cb) post(cb);
        } else {
            reply = dbus_message_new_error(m, DBUS_ERROR_ACCESS_DENIED, "не тот пользователь");
        }
        if (reply) {
            // This puts the reply in the outgoing queue; the flush in `dispatch_queued`, which is
            // running this handler, writes it out.
            dbus_connection_send(c, reply, nullptr);
            dbus_message_unref(reply);
        }
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    static gboolean on_readable(int, GIOCondition cond, void* self) {
        auto* si = static_cast<SingleInstance*>(self);
        // Reading comes before the hang-up test, so the last messages of a closing connection are
        // still dispatched below.
        if (!dbus_connection_read_write(si->conn_, 0) || (cond & (G_IO_HUP | G_IO_ERR))) {
            si->dispatch_queued();
            // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared to keep the
            // destructor from removing it a second time.
            si->watch_ = 0;
            return G_SOURCE_REMOVE;
        }
        si->dispatch_queued();
        return G_SOURCE_CONTINUE;
    }
    static gboolean on_idle(void* self) {
        auto* si = static_cast<SingleInstance*>(self);
        si->idle_ = 0;
        si->dispatch_queued();
        return G_SOURCE_REMOVE;
    }
    static void on_reply(DBusPendingCall* p, void* data) {
        // Stealing makes the reply ours to release. The handler borrows it for the length of the
        // call and must not keep the pointer.
        DBusMessage* reply = dbus_pending_call_steal_reply(p);
        (*static_cast<std::function<void(DBusMessage*)>*>(data))(reply);
        if (reply) dbus_message_unref(reply);
    }
};

std::string SingleInstance::bus_name(const std::string& identifier) {
    return identifier + ".SingleInstance";
}

// Dots and dashes both become slashes, as a dash is not allowed in an object path:
// "org.example.my-app" gives "/org/example/my/app/SingleInstance". Two separators in a row would
// make an empty element, which D-Bus does not accept.
std::string SingleInstance::object_path(const std::string& identifier) {
    std::string p = "/";
    for (char c : identifier) p += (c == '.' || c == '-') ? '/' : c;
    return p + "/SingleInstance";
}

Result<SingleInstance::Outcome> SingleInstance::acquire(const std::string& identifier,
                                                        const std::vector<std::string>& argv,
                                                        std::function<void()> on_second_instance,
                                                        Claim claim) {
    dbus_threads_init_default();
    DBusError err;
    dbus_error_init(&err);
    // A private connection may be closed by its user, which a shared one may not, and its messages
    // are dispatched by this class alone.
    DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!conn) return fail(error_text(err));
    // Connections from `dbus_bus_get_private` end the process on disconnect by default; losing the
    // bus must not end the launcher.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    std::string name = bus_name(identifier), path = object_path(identifier);
    // Without queueing, a taken name is answered at once and this start leaves no claim behind.
    // The replace flag works just when the owner has allowed replacement through `offer`;
    // otherwise a take-over ends as Second too.
    unsigned flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
    if (claim == Claim::TakeOver) flags |= DBUS_NAME_FLAG_REPLACE_EXISTING;
    int r = dbus_bus_request_name(conn, name.c_str(), flags, &err);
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
            // D-Bus strings must be valid UTF-8, while arguments may be any bytes. `clean` has to
            // live until the append has copied it.
            std::string clean = lossy_utf8(a);
            const char* c = clean.c_str();
            dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &c);
        }
        dbus_message_iter_close_container(&it, &arr);
        char cwd_buf[4096];
        // The body is an array of strings followed by one string, signature "ass". An unreadable
        // or overlong folder is sent as an empty string.
        std::string cwd = lossy_utf8(::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "");
        const char* c = cwd.c_str();
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &c);
        // Waits up to five seconds. Without an answer the role is still Second, because the name
        // belongs to another process.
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
        nullptr, c_edge<&Callbacks::on_message>, nullptr, nullptr, nullptr, nullptr};
    // Calls that arrive between winning the name and this registration stay queued, as nothing is
    // dispatched before the main loop runs. The raw pointer survives the move into Outcome, since
    // the object itself stays put.
    dbus_connection_register_object_path(conn, path.c_str(), &vtable, s.get());
    s->attach_to_main_loop();
    return Outcome{Role::First, std::move(s)};
}

// The connection is read and dispatched by the GTK main loop when its socket has data; what an
// earlier blocking call already read is dispatched from an idle turn.
void SingleInstance::attach_to_main_loop() {
    int fd = -1;
    if (!dbus_connection_get_unix_fd(conn_, &fd)) {
        eprintln("[single-instance] у соединения с шиной нет дескриптора: второй запуск не будет замечен");
        return;
    }
    watch_ = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           c_edge<&Callbacks::on_readable, G_SOURCE_CONTINUE>, this);
    // The descriptor does not become readable again for messages libdbus has already taken off the
    // socket, so without this turn they would wait for the next traffic.
    idle_ = g_idle_add(c_edge<&Callbacks::on_idle>, this);
}

void SingleInstance::dispatch_queued() {
    while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    dbus_connection_flush(conn_);
}

// Asks the bus daemon for the name with these flags without waiting: the answer arrives through
// the main loop's dispatch and is handed to `on_reply` (null when the call could not be sent).
// Asking again while owning or queued only changes this process's flags.
bool SingleInstance::request_name(unsigned flags, std::function<void(DBusMessage*)> on_reply) {
    DBusMessage* call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName");
    if (!call) return false;
    const char* name = name_.c_str();
    dbus_uint32_t f = flags;
    bool built =
        dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_UINT32, &f, DBUS_TYPE_INVALID);
    DBusPendingCall* pending = nullptr;
    // libdbus can report success and still leave `pending` null when the connection is closed,
    // hence the last test.
    bool sent = built && dbus_connection_send_with_reply(conn_, call, &pending, kBusCallTimeoutMs) && pending;
    dbus_message_unref(call);
    // On false the handler has not been called and never will be, so the caller reports the
    // failure itself.
    if (!sent) return false;
    using Handler = std::function<void(DBusMessage*)>;
    dbus_pending_call_set_notify(pending, c_edge<&Callbacks::on_reply>, new Handler(std::move(on_reply)),
                                 [](void* data) { delete static_cast<Handler*>(data); });
    // The connection holds its own reference while the call is outstanding, and the handler is
    // deleted along with the pending call.
    dbus_pending_call_unref(pending);
    dbus_connection_flush(conn_);
    return true;
}

namespace {

// The bus's answer to RequestName: its reply code, or the error text.
Result<dbus_uint32_t> request_name_reply(DBusMessage* reply) {
    DBusError err;
    dbus_error_init(&err);
    dbus_uint32_t r = 0;
    if (!reply) return fail("шина не ответила");
    if (dbus_set_error_from_message(&err, reply) ||
        !dbus_message_get_args(reply, &err, DBUS_TYPE_UINT32, &r, DBUS_TYPE_INVALID))
        return fail(error_text(err));
    return r;
}

}  // namespace

void SingleInstance::offer(std::function<void()> done) {
    // Both the reply handler and the not-sent branch need `done`, and just one of them runs. It is
    // called on failure as well, so the hand-over goes on without the offer.
    auto shared = std::make_shared<std::function<void()>>(std::move(done));
    // No "do not queue": once replaced, this process waits in the queue for the name.
    bool sent = request_name(DBUS_NAME_FLAG_ALLOW_REPLACEMENT, [shared](DBusMessage* reply) {
        auto r = request_name_reply(reply);
        if (!r)
            eprintln(fmt::format("[single-instance] имя не передано: {}", r.error()));
        else if (*r != DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER)
            eprintln("[single-instance] имя не передано: его держал другой процесс");
        (*shared)();
    });
    if (!sent) {
        eprintln("[single-instance] имя не передано: не удалось отправить запрос шине");
        (*shared)();
    }
}

void SingleInstance::reclaim(std::function<void(Status)> done) {
    auto shared = std::make_shared<std::function<void(Status)>>(std::move(done));
    // Queued counts: the successor has been ended, and the bus hands the name on once it sees that.
    bool sent = request_name(0, [shared](DBusMessage* reply) {
        // Flags of 0 withdraw the permission to replace. The reply is 4 (already owner) if no
        // successor took the name, 1 if it was free again, and 2 if the successor still holds it
        // and this process is queued.
        auto r = request_name_reply(reply);
        if (!r)
            (*shared)(fail(r.error()));
        else if (*r == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || *r == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER ||
                 *r == DBUS_REQUEST_NAME_REPLY_IN_QUEUE)
            (*shared)({});
        else
            (*shared)(fail("имя уже занято другим процессом"));
    });
    if (!sent) (*shared)(fail("не удалось отправить запрос шине"));
}

SingleInstance::~SingleInstance() {
    // Both sources carry `this` and the watch polls the connection's descriptor, so they go before
    // the connection does. Closing it also gives up the name.
    if (watch_) g_source_remove(watch_);
    if (idle_) g_source_remove(idle_);
    if (conn_) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
}

}  // namespace corvesta::gui
