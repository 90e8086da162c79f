// Process-wide shared state, owned by the dispatcher's context; any thread.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace corvesta {

// Each family keeps its shared state in one record type of its own (with its own mutex) and
// reaches it through get<T>(), which creates it on first use. No hidden globals: a test makes a
// fresh AppState and gets fresh state.
class AppState {
  public:
    template <class T>
    T& get() {
        std::lock_guard lk(m_);
        auto& slot = slots_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

  private:
    std::mutex m_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

}  // namespace corvesta
