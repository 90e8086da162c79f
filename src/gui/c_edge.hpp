// Callbacks that GLib, GTK and WebKit call: no C++ exception may unwind through their frames; GTK
// main thread.
#pragma once

#include <string>
#include <type_traits>

#include "platform/log.hpp"

namespace corvesta::gui {

namespace detail {

template <auto Fn, auto Fault, class Sig>
struct CEdge;

template <auto Fn, auto Fault, class R, class... A>
struct CEdge<Fn, Fault, R (*)(A...)> {
    static R call(A... a) noexcept {
        if constexpr (std::is_void_v<R>) {
            diag::run_guarded("gui", [&] { Fn(a...); });
        } else {
            std::string fault;
            return diag::at_c_edge("gui", fault, static_cast<R>(Fault), [&] { return Fn(a...); });
        }
    }
};

}  // namespace detail

// The function to hand to the library in place of Fn: an exception Fn lets out is written as a
// panic record and the callback answers Fault (for a signal handler: not handled).
template <auto Fn, auto Fault = 0>
inline constexpr auto c_edge = &detail::CEdge<Fn, Fault, decltype(Fn)>::call;

}  // namespace corvesta::gui
