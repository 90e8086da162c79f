// The platform layer's diagnostics: each record has a level, the module that raised it and a
// message, and goes to the one sink the program installs at start (the launcher log's); until
// then, and in programs that install none, to standard error. Any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvesta::diag {

enum class Level {
    Info,   // a line for standard error, written as it is
    Warn,   // the same, for conditions worth a look
    Error,  // a fault of a library layer: kept by the error sink
    Panic,  // an exception escaped a task or callback: the target is where
};

using Sink = void (*)(Level level, std::string_view target, std::string_view message);

// Replaces the sink; null puts the standard-error fallback back.
void set_sink(Sink sink);

void record(Level level, std::string_view target, std::string_view message);

inline void info(std::string_view target, std::string_view message) {
    record(Level::Info, target, message);
}
inline void error(std::string_view target, std::string_view message) {
    record(Level::Error, target, message);
}

// The message of a caught exception; "без описания" when it carries no text.
std::string exception_message(std::exception_ptr e);

// Runs fn; an escaping exception is recorded as a panic at `location` and answered as false.
template <class F>
bool run_guarded(std::string_view location, F&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (...) {
        record(Level::Panic, location, exception_message(std::current_exception()));
        return false;
    }
}

// Runs fn where a C library called us back: no exception may unwind through the library's
// frames. An escaping one is recorded as a panic at `location`, its message is kept in `fault`
// for the call's error, and `on_fault` is answered, which makes the library end the call.
template <class R, class F>
R at_c_edge(std::string_view location, std::string& fault, R on_fault, F&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        fault = exception_message(std::current_exception());
        record(Level::Panic, location, fault);
        return on_fault;
    }
}

}  // namespace corvesta::diag
