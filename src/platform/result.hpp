// Result type of every fallible operation; any thread.
#pragma once

#include <expected>
#include <string>

namespace corvesta {

// std::expected that may not be dropped: ignoring the answer of a call fails the build.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  public:
    using std::expected<T, E>::expected;
    Expected(std::expected<T, E> e) : std::expected<T, E>(std::move(e)) {}
};

template <class T>
using Result = Expected<T, std::string>;

using Status = Expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace corvesta

// Early return of an error; the expression's value is the success value.
#define CV_TRY(expr)                                                                    \
    ({                                                                                  \
        auto cv_try_result_ = (expr);                                                   \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
        std::move(cv_try_result_).value();                                              \
    })

#define CV_TRY_VOID(expr)                                                               \
    do {                                                                                \
        auto cv_try_result_ = (expr);                                                   \
        if (!cv_try_result_) return std::unexpected(std::move(cv_try_result_).error()); \
    } while (0)
