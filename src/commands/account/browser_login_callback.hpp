// The loopback listener of one browser sign-in: it waits for the browser's return on
// "/callback?code&state", exchanges the code for the session and hands the outcome over a
// one-shot channel. The listener runs on its own thread; the handle and the channel work from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/account/login_result.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"

namespace corvesta::account {

// ---- one-shot channel for one LoginResult ----

struct LoginChannelState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<LoginResult> value;
    bool closed = false;         // the sending side is gone, or the login was stopped
    bool receiver_gone = false;  // nobody will read a value any more
};

class LoginSender {
  public:
    explicit LoginSender(std::shared_ptr<LoginChannelState> s) : s_(std::move(s)) {}
    LoginSender(LoginSender&&) = default;
    LoginSender& operator=(LoginSender&&) = default;
    ~LoginSender();
    // False when the value was dropped (the receiver is gone or the login was stopped).
    bool send(LoginResult r);
    const std::shared_ptr<LoginChannelState>& state() const { return s_; }

  private:
    std::shared_ptr<LoginChannelState> s_;
};

enum class WaitEnd { Value, Closed, TimedOut };

class LoginReceiver {
  public:
    explicit LoginReceiver(std::shared_ptr<LoginChannelState> s) : s_(std::move(s)) {}
    LoginReceiver(LoginReceiver&&) = default;
    LoginReceiver& operator=(LoginReceiver&&) = default;
    ~LoginReceiver();
    // A value sent before the wait began is answered at once.
    std::pair<WaitEnd, std::optional<LoginResult>> wait_for(std::chrono::milliseconds limit);

  private:
    std::shared_ptr<LoginChannelState> s_;
};

std::pair<LoginSender, LoginReceiver> login_channel();

// ---- the listener ----

struct CallbackLogin {
    std::string state;
    std::string request_id;
    std::string code_verifier;
    http::Client client;  // of the code exchange (the account kind)
};

struct ListenerStop;

// Stops the listener at its next wait: its sockets close, any open connection closes
// unanswered, and the channel closes. Only requests the stop; does not wait for the listener to end.
class ListenerHandle {
  public:
    ListenerHandle() = default;
    explicit ListenerHandle(std::shared_ptr<ListenerStop> s) : s_(std::move(s)) {}
    void stop() const;

  private:
    std::shared_ptr<ListenerStop> s_;
};

// The accept queue of the callback's listening socket: deep enough that a churn of local
// connections does not turn the browser's away before the listener takes it.
constexpr int kCallbackAcceptQueue = 1024;

// Takes over the listener and starts `browser_login_callback_server` on a thread of its own.
Result<ListenerHandle> start_callback_server(loopback::Listener listener, CallbackLogin login,
                                             LoginSender tx);

// ---- wire rules, exposed for tests ----

// Bodies of the listener's answers.
std::string_view notice_page();
std::string_view success_page();
std::string_view failure_page();
// The whole HTTP/1.1 response with its fixed headers.
std::string listener_response(int status, std::string_view page);

// The query of a callback request line, or none when the request is not the callback (404).
std::optional<std::string> callback_query(std::string_view request_line);

// The decoded value of the first parameter called `name`; none when there is no such parameter.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The first 200 characters of a response body, as log lines show it.
std::string log_excerpt(std::string_view body);

// The player's message for a refused exchange.
std::string exchange_error_message(long status, std::string_view body);

}  // namespace corvesta::account
