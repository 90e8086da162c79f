// One running launcher per user session, through a well-known name on the session bus. GTK main
// thread only: the bus connection is dispatched from the GTK main loop, so no call ever waits on
// a connection that another thread is blocked on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"

typedef struct DBusConnection DBusConnection;
typedef struct DBusMessage DBusMessage;

namespace corvesta::gui {

class SingleInstance {
  public:
    enum class Role { First, Second };
    struct Outcome {
        Role role = Role::First;
        std::unique_ptr<SingleInstance> service;  // set for the first instance
    };

    // How a start asks for the name: an ordinary start takes it only when it is free; the new
    // version of a self-update takes it over from the launcher that offered it (`offer`), so the
    // bus moves it in one step and no start in between finds it free.
    enum class Claim { Start, TakeOver };

    // Takes the name derived from the identifier. When another launcher holds it (and, for a
    // take-over, has not offered it), passes it this start's arguments and working folder and
    // answers Second. The callback runs on the main thread for every later start. Fails when the
    // session bus cannot be used. Call before the main loop runs; the service is dispatched by it
    // from then on.
    static Result<Outcome> acquire(const std::string& identifier, const std::vector<std::string>& argv,
                                   std::function<void()> on_second_instance, Claim claim = Claim::Start);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;

    // Keeps the name but lets a successor's take-over replace this process as its owner; this
    // process then waits in the bus's queue for the name, which comes back by itself when the
    // successor ends. `done` runs on the main thread once the bus has answered, or at once when
    // the request could not be sent.
    void offer(std::function<void()> done);
    // Withdraws the offer after a hand-over that did not happen: the name stays (or, once the
    // successor's end has reached the bus, is again) this process's, and no one may replace it.
    // `done` gets the outcome on the main thread.
    void reclaim(std::function<void(Status)> done);

    static std::string bus_name(const std::string& identifier);
    static std::string object_path(const std::string& identifier);

  private:
    struct Callbacks;
    SingleInstance() = default;
    void attach_to_main_loop();
    void dispatch_queued();
    bool request_name(unsigned flags, std::function<void(DBusMessage*)> on_reply);

    DBusConnection* conn_ = nullptr;
    std::string name_, path_;
    std::function<void()> on_second_;
    unsigned watch_ = 0, idle_ = 0;
};

}  // namespace corvesta::gui
