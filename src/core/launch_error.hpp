// The error of the launch and build commands, its text, and the launch log line; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/event_sink.hpp"
#include "platform/result.hpp"

namespace corvesta {

struct LaunchError {
    enum class Kind {
        Message,
        Network,
        Io,
        HashMismatch,
        JreNotInBundle,
        Spawn,
        JarTampered,
        Cancelled,
        Refused
    };

    // What a refused answer tells the caller beyond its status.
    enum class Refusal {
        None,
        AuthExpired,    // the backend no longer takes the sign-in
        StorageDenied,  // the storage will not hand out the file
    };

    Kind kind = Kind::Message;
    std::string text;      // the payload; for HashMismatch the expected digest
    std::string actual;    // HashMismatch only
    long http_status = 0;  // Refused only: the status of the answer
    Refusal refusal = Refusal::None;

    static LaunchError message(std::string t) { return {Kind::Message, std::move(t), {}}; }
    static LaunchError network(std::string t) { return {Kind::Network, std::move(t), {}}; }
    static LaunchError io(std::string t) { return {Kind::Io, std::move(t), {}}; }
    static LaunchError hash_mismatch(std::string expected, std::string actual) {
        return {Kind::HashMismatch, std::move(expected), std::move(actual)};
    }
    static LaunchError jre_not_in_bundle(std::string key) {
        return {Kind::JreNotInBundle, std::move(key), {}};
    }
    static LaunchError spawn(std::string t) { return {Kind::Spawn, std::move(t), {}}; }
    static LaunchError jar_tampered(std::string t) { return {Kind::JarTampered, std::move(t), {}}; }
    static LaunchError cancelled() { return {Kind::Cancelled, {}, {}}; }
    // An answer with a failing status; the text says what was refused.
    static LaunchError refused(std::string t, long status, Refusal r = Refusal::None) {
        return {Kind::Refused, std::move(t), {}, status, r};
    }

    bool is_cancelled() const { return kind == Kind::Cancelled; }
    // The one rendering of the error ("network: …", "CANCELLED", "AUTH_EXPIRED: … (HTTP 401)", …).
    std::string display() const;
};

// The value-or-error of any launch step (`LaunchResult` is the answer record of a started game).
template <class T>
using LaunchExpected = Expected<T, LaunchError>;
using LaunchStatus = Expected<void, LaunchError>;

inline std::unexpected<LaunchError> launch_fail(LaunchError e) {
    return std::unexpected(std::move(e));
}

// The command error text of a failed launch or build command.
inline std::string launch_error_message(const LaunchError& e) {
    return e.display();
}

// A LaunchExpected turned into a command result.
template <class T>
Result<T> to_command_result(LaunchExpected<T> r) {
    if (!r) return fail(launch_error_message(r.error()));
    return std::move(*r);
}

// "[launch_v2] {}" to standard error, then the bare text to the interface as "launcher://log".
void launch_log(EventSink& events, std::string_view level, std::string_view message);

// `b1_log`: "[b1] {}" to standard error and the launcher log, the bare text to the interface.
void b1_log(EventSink& events, std::string_view level, std::string_view message);

}  // namespace corvesta
