// The process-wide token registry: superseded access tokens and their successors, and the
// refreshes in flight; any thread. An AppState record of the session subsystem.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime.hpp"

namespace corvesta::session {

inline constexpr size_t kMaxAliases = 256;

class TokenRegistry {
  public:
    // Records that `replacement` replaced `old`; earlier tokens that led to `old` now lead
    // straight to `replacement`. At most 256 superseded tokens are kept, oldest dropped first.
    void record_token_alias(std::string_view old, std::string_view replacement);
    void begin_refresh_in_flight(std::string_view token);
    void release_refresh_in_flight(std::string_view token);

    // The newest successor (the token itself when it has none).
    std::string resolve_current_token(std::string_view token);
    // The newest successor and whether a refresh of it is in flight, read together.
    std::pair<std::string, bool> resolve_token_in_flight(std::string_view token);

    // Waits (polling every 100 ms, at most `limit`) until the token has a successor and
    // answers it; nothing when no refresh of the newest token is in flight, when the limit
    // passes, or when `cancel` fires.
    std::optional<std::string> await_token_replacement(
        std::string_view token, const runtime::CancelToken* cancel = nullptr,
        std::chrono::milliseconds limit = std::chrono::seconds(50));
    // The same wait for a request that was refused with `used`, made for `bearer`: answers the
    // newest token of `bearer`'s chain once it differs from `used`, waiting while a refresh of
    // `used` is in flight; nothing as soon as `stop` answers true.
    std::optional<std::string> await_replacement_of(
        std::string_view bearer, std::string_view used, const std::function<bool()>& stop,
        std::chrono::milliseconds limit = std::chrono::seconds(50));

    // For tests and diagnostics.
    size_t alias_count();
    uint64_t in_flight_count(std::string_view token);
    std::optional<std::string> alias_of(std::string_view token);

  private:
    std::string follow_token_chain(std::string_view token) const;  // mutex held

    std::mutex m_;
    std::map<std::string, std::string, std::less<>> aliases_;
    std::deque<std::string> alias_order_;
    std::map<std::string, uint64_t, std::less<>> in_flight_;
};

// Holds one in-flight registration of a token; released on every way out of the scope.
class RefreshInFlight {
  public:
    RefreshInFlight(TokenRegistry& r, std::string token) : r_(r), token_(std::move(token)) {
        r_.begin_refresh_in_flight(token_);
    }
    ~RefreshInFlight() { r_.release_refresh_in_flight(token_); }
    RefreshInFlight(const RefreshInFlight&) = delete;
    RefreshInFlight& operator=(const RefreshInFlight&) = delete;

  private:
    TokenRegistry& r_;
    std::string token_;
};

}  // namespace corvesta::session
