/*
 * Keeps a bounded, duplicate-free list behind one mutex; readers take copies and compare the
 * generation to learn when a copy is stale.
 */
#include "commands/session/handed_secrets.hpp"

#include <algorithm>

namespace corvesta::session {

void HandedSecrets::add(std::string_view value) {
    if (value.empty()) return;
    std::lock_guard lk(m_);
    if (std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.emplace_back(value);
    if (values_.size() > kMaxHandedSecrets) values_.pop_front();
    // Raised only after a real insertion, so an ignored value costs readers no refresh.
    generation_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> HandedSecrets::values() const {
    std::lock_guard lk(m_);
    return {values_.begin(), values_.end()};
}

}  // namespace corvesta::session
