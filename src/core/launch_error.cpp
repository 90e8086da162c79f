/*
 * Renders launch errors as text and writes launch log lines. Both log functions print a prefixed
 * line for the terminal side and then send the bare message to the interface through one shared
 * helper, so the event has the same shape from either.
 */
#include "core/launch_error.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/launcher_log.hpp"

namespace corvesta {

namespace {

// The machine-readable prefix the interface tells these refusals by.
std::string_view refusal_marker(LaunchError::Refusal r) {
    switch (r) {
        case LaunchError::Refusal::AuthExpired:
            return "AUTH_EXPIRED: ";
        case LaunchError::Refusal::StorageDenied:
            return "STORAGE_DENIED: ";
        case LaunchError::Refusal::None:
            break;
    }
    // With no marker the rendered text starts directly with the message.
    return "";
}

}  // namespace

std::string LaunchError::display() const {
    switch (kind) {
        case Kind::Message:
            return text;
        case Kind::Network:
            return fmt::format("network: {}", text);
        case Kind::Io:
            return fmt::format("io: {}", text);
        case Kind::HashMismatch:
            return fmt::format("sha256 verify failed: expected {}, actual {}", text, actual);
        case Kind::JreNotInBundle:
            return fmt::format("JRE для платформы {} не найден в bundle", text);
        case Kind::Spawn:
            return fmt::format("spawn: {}", text);
        case Kind::JarTampered:
            return fmt::format("jar tampered: {}", text);
        case Kind::Cancelled:
            return "CANCELLED";
        case Kind::Refused:
            // A refusal with text "sign in again", status 401 and AuthExpired reads "AUTH_EXPIRED:
            // sign in again (HTTP 401)". The marker must stay at the very start, as it is read as
            // a prefix.
            return fmt::format("{}{} (HTTP {})", refusal_marker(refusal), text, http_status);
    }
    return text;
}

namespace {

// "launcher://log" with {ts: local "%H:%M:%S", level, msg}, in that order.
void emit_launch_log(EventSink& events, std::string_view level, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The reentrant form fills a local struct, so threads logging at once do not share a result
    // buffer.
    localtime_r(&now, &local);
    // The time takes eight characters and a terminator, which fits.
    char ts[16];
    std::strftime(ts, sizeof ts, "%H:%M:%S", &local);
    events.emit("launcher://log", ojson{{"ts", ts}, {"level", level}, {"msg", message}});
}

}  // namespace

void launch_log(EventSink& events, std::string_view level, std::string_view message) {
    eprintln(fmt::format("[launch_v2] {}", message));
    emit_launch_log(events, level, message);
}

void b1_log(EventSink& events, std::string_view level, std::string_view message) {
    log_both(fmt::format("[b1] {}", message));
    emit_launch_log(events, level, message);
}

}  // namespace corvesta
