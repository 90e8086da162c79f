// The per-launch session broker: mints the GAME token and serves it to the running game over a
// loopback HTTP/1.1 subset ("GET /token", "POST /game/ready", "POST /game/action" with the
// "x-broker-secret" header); its listener serves its connections on threads of its own, apart
// from the task runtime's pool. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/session/handed_secrets.hpp"
#include "core/app_state.hpp"
#include "platform/json.hpp"
#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace corvesta::session {

using WallClock = std::chrono::system_clock;

// The clocks of the token state; tests give a hand-driven one so minutes-long back-offs can
// be walked through without waiting.
class BrokerClock {
  public:
    virtual ~BrokerClock() = default;
    virtual runtime::Clock::time_point mono_now() const { return runtime::Clock::now(); }
    virtual WallClock::time_point wall_now() const { return WallClock::now(); }
};

// One holder at a time, waiters served in arrival order; may be held across a request.
class FifoMutex {
  public:
    void lock();
    // Takes the lock only when nobody holds it or waits for it.
    bool try_lock();
    void unlock();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t next_ = 0, serving_ = 0;
};

struct BrokerTokenState {
    FifoMutex m;  // guards every field below
    std::string access_token;
    std::string client_token;
    runtime::Clock::time_point expires_mono;
    WallClock::time_point expires_wall;
    runtime::Clock::time_point next_refresh_at;
    std::chrono::seconds backoff{20};
    bool stale = false;
};

// What a launch keeps of its broker.
struct SessionBroker {
    std::string secret;        // 32 lower-case hexadecimal digits
    std::string access_token;  // the GAME token as minted
    std::shared_ptr<BrokerTokenState> state;
    uint16_t port = 0;  // also the launch tag
    // What this broker has given its game: the minted token, the secret and every renewed token
    // as it comes (the process's HandedSecretsRecord gets them too).
    std::shared_ptr<const HandedSecrets> handed;
};

struct MintError {
    enum class Kind { Rejected, Failed };
    Kind kind = Kind::Failed;
    long status = 0;  // the 401/403 of a rejection
    std::string text;
};

struct BrokerOptions {
    std::shared_ptr<const BrokerClock> clock;      // none: the real clocks
    const runtime::CancelToken* cancel = nullptr;  // stops a mint under way (and its pause)
};

// Mints a GAME token for the slug with the player's access token (one retry after 1 s on a
// transport failure or a 5xx) and starts the loopback listener. The client is the launch's;
// the broker keeps it for its renewals. Starting never stops another broker.
Expected<SessionBroker, MintError> start_session_broker(AppState& state, const std::string& access_token,
                                                        std::string_view slug, http::Client client,
                                                        BrokerOptions opts = {});

// Ends a broker: the listener closes, a connection still waiting for its game closes
// unanswered, and its tokens are dropped. Called when its game has exited; a broker of a
// finished launch must not keep serving.
void stop_session_broker(AppState& state, uint16_t port);
// Ends every broker but `keep` (when a new launch registers its game).
void retire_session_brokers(AppState& state, std::optional<uint16_t> keep);
bool session_broker_running(AppState& state, uint16_t port);
// Names the spawned game of the broker with this port: its connections are told apart from any
// crowd of the player's other programs.
void note_session_broker_game(AppState& state, uint16_t port, int32_t pid);

// One broker's listener and what its connections share (broker.cpp).
struct BrokerCore;

// AppState record: the live brokers of this process, by port.
struct SessionBrokers {
    std::mutex m;
    std::map<uint16_t, std::shared_ptr<BrokerCore>> live;
};

// Bytes other than ASCII letters, digits, "_" and "-" become "%XX".
std::string escape_slug(std::string_view slug);

// --- The game-action hand-over (filled by game session monitoring) ---------------------------

struct GameActionRequest {
    uint16_t launch_tag = 0;
    std::string_view body;  // at most 1024 bytes
    runtime::Clock::time_point now;
};

struct GameActionDecision {
    int status = 200;
    json answer;
    // Present for an accepted action: the fields of the log line, and the delivery of the
    // event (run by the broker after the log line, with no broker lock held).
    struct Accepted {
        std::string action;
        std::string when;
        std::optional<std::string> reason;
        std::function<void()> notify;
    };
    std::optional<Accepted> accepted;
};

using GameActionHandler = std::function<GameActionDecision(const GameActionRequest&)>;

// The game's "POST /game/ready" on the broker with this launch tag (its port).
using GameReadyHandler = std::function<void(uint16_t launch_tag)>;

// AppState record: what the brokers hand to game session monitoring. It installs its action
// handler (which takes the GameActionState mutex itself, computes the pid match and decides);
// until then every action is answered as one for no registered game. Its ready handler is
// installed with the first game monitor; a ready signal before that has no game to reach.
class GameActionHook {
  public:
    void set_handler(GameActionHandler h);
    void set_ready_handler(GameReadyHandler h);
    GameActionDecision decide(const GameActionRequest& r) const;

    struct Slot {
        mutable std::mutex m;
        GameActionHandler handler;
        GameReadyHandler ready;
    };
    std::shared_ptr<Slot> slot() const { return slot_; }

  private:
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace corvesta::session
