// The libraries the launcher loads on first use rather than at start (libcurl, OpenSSL): their
// table, generated at build time from what the core calls, and the binder behind its stubs; any
// thread.
#pragma once

#include <cstddef>
#include <iterator>

namespace corvesta::gui::deferred {

struct Symbol {
    const char* name;
    size_t library;  // index into kLibraries
};

// Sonames, in the order the build listed the libraries.
extern const char* const kLibraries[];
extern const size_t kLibraryCount;
// Every function of theirs that the core calls.
extern const Symbol kSymbols[];
extern const size_t kSymbolCount;

}  // namespace corvesta::gui::deferred
