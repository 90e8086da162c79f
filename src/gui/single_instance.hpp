// One running launcher per user session, through a well-known name on the session bus. The
// listener runs on its own thread; callbacks are handed to the GTK main loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.hpp"

typedef struct DBusConnection DBusConnection;

namespace corvesta::gui {

class SingleInstance {
  public:
    enum class Role { First, Second };
    struct Outcome {
        Role role = Role::First;
        std::unique_ptr<SingleInstance> service;  // set for the first instance
    };

    // Takes the name derived from the identifier. When another launcher holds it, passes it this
    // start's arguments and working folder and answers Second. The callback runs on the main
    // thread for every later start. Fails when the session bus cannot be used.
    static Result<Outcome> acquire(const std::string& identifier, const std::vector<std::string>& argv,
                                   std::function<void()> on_second_instance);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;

    // Gives the name up (a starting successor takes it); the process keeps running.
    void release();
    // Takes the name again (after a hand-over to a successor that did not come up).
    Status reclaim();

    static std::string bus_name(const std::string& identifier);
    static std::string object_path(const std::string& identifier);

  private:
    SingleInstance() = default;
    void listen();
    DBusConnection* conn_ = nullptr;
    std::string name_, path_;
    std::function<void()> on_second_;
    std::thread thread_;
};

}  // namespace corvesta::gui
