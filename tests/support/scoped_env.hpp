// Environment variables of the test process set for one scope and given back as they were when it
// ends, so no test leaves its values to the tests run after it in the same binary; test thread.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvesta::test {

class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }

    // Sets `name`, or removes it when `value` is none.
    ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
        keep(name);
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        return *this;
    }
    // Only remembers `name`, for a scope that changes it another way.
    ScopedEnv& keep(const std::string& name) {
        const char* now = std::getenv(name.c_str());
        saved_.emplace_back(name, now ? std::optional<std::string>(now) : std::nullopt);
        return *this;
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvesta::test
