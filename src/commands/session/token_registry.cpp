/*
 * Maps replaced tokens to their successors and counts the refreshes running for each token, all
 * under one mutex. Waiters poll instead of being notified: each look takes the mutex briefly and
 * sleeps without it, so recording is not held up. A refresher must record the alias before it
 * releases its registration; in the other order a waiter can see neither a successor nor a refresh
 * and give up.
 */
#include "commands/session/token_registry.hpp"

#include <algorithm>
#include <thread>

namespace corvesta::session {

void TokenRegistry::record_token_alias(std::string_view old, std::string_view replacement) {
    if (old.empty() || replacement.empty() || old == replacement) return;
    std::lock_guard lk(m_);
    // Keeps chains flat: with A to B stored, recording B to C rewrites A to C before B to C is
    // added.
    for (auto& [k, v] : aliases_)
        if (v == old) v = std::string(replacement);
    auto it = aliases_.find(old);
    if (it == aliases_.end()) {
        aliases_.emplace(std::string(old), std::string(replacement));
        alias_order_.emplace_back(old);
    } else {
        // The key keeps its place in alias_order_, which therefore holds each key once and stays
        // in step with the map.
        it->second = std::string(replacement);
    }
    // The 257th distinct old token pushes out the first, which then resolves to itself.
    while (alias_order_.size() > kMaxAliases) {
        aliases_.erase(alias_order_.front());
        alias_order_.pop_front();
    }
}

void TokenRegistry::begin_refresh_in_flight(std::string_view token) {
    std::lock_guard lk(m_);
    auto it = in_flight_.find(token);
    if (it == in_flight_.end())
        in_flight_.emplace(std::string(token), 1);
    else
        ++it->second;
}

void TokenRegistry::release_refresh_in_flight(std::string_view token) {
    std::lock_guard lk(m_);
    auto it = in_flight_.find(token);
    if (it == in_flight_.end()) return;
    // Overlapping refreshes count 1, 2, 1, 0; the entry must go at zero because
    // resolve_token_in_flight tests mere presence.
    if (--it->second == 0) in_flight_.erase(it);
}

std::string TokenRegistry::follow_token_chain(std::string_view token) const {
    if (aliases_.empty()) return std::string(token);
    std::string_view current = token;
    // The bound ends loops: after A to B, recording B to A leaves A pointing at itself, and a walk
    // from B would otherwise never stop.
    for (size_t i = 0; i < kMaxAliases; ++i) {
        auto it = aliases_.find(current);
        if (it == aliases_.end() || it->second == token) break;
        current = it->second;
    }
    return std::string(current);
}

std::string TokenRegistry::resolve_current_token(std::string_view token) {
    std::lock_guard lk(m_);
    return follow_token_chain(token);
}

std::pair<std::string, bool> TokenRegistry::resolve_token_in_flight(std::string_view token) {
    std::lock_guard lk(m_);
    std::string c = follow_token_chain(token);
    bool flying = in_flight_.contains(c);
    return {std::move(c), flying};
}

std::optional<std::string> TokenRegistry::await_token_replacement(std::string_view token,
                                                                  const runtime::CancelToken* cancel,
                                                                  std::chrono::milliseconds limit) {
    auto stop = [cancel] { return cancel && cancel->cancelled(); };
    return await_replacement_of(token, token, stop, limit);
}

std::optional<std::string> TokenRegistry::await_replacement_of(std::string_view bearer, std::string_view used,
                                                               const std::function<bool()>& stop,
                                                               std::chrono::milliseconds limit) {
    auto deadline = runtime::Clock::now() + limit;
    for (;;) {
        if (stop && stop()) return std::nullopt;
        auto [c, flying] = resolve_token_in_flight(bearer);
        // Tested before the deadline, so a successor found on the last look is still returned,
        // even with a limit of zero.
        if (c != used) return c;
        if (!flying || runtime::Clock::now() >= deadline) return std::nullopt;
        auto pause = std::min<runtime::Clock::duration>(std::chrono::milliseconds(100),
                                                        deadline - runtime::Clock::now());
        std::this_thread::sleep_for(pause);
    }
}

size_t TokenRegistry::alias_count() {
    std::lock_guard lk(m_);
    return aliases_.size();
}

uint64_t TokenRegistry::in_flight_count(std::string_view token) {
    std::lock_guard lk(m_);
    auto it = in_flight_.find(token);
    return it == in_flight_.end() ? 0 : it->second;
}

std::optional<std::string> TokenRegistry::alias_of(std::string_view token) {
    std::lock_guard lk(m_);
    auto it = aliases_.find(token);
    if (it == aliases_.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvesta::session
