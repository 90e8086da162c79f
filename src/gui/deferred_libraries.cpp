#include "gui/deferred_libraries.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/launcher_log.hpp"

// Written by the stubs' table: one slot per symbol, first the binder's entry, then the function.
extern "C" void* cv_deferred_slots[];

namespace corvesta::gui::deferred {

namespace {

// Loads the library once. Global, as a library the launcher was linked with would be: symbols
// are then looked up the way the dynamic loader binds them, so a preloaded object still comes
// first.
void load(size_t library) {
    static std::mutex m;
    static std::vector<bool> loaded(kLibraryCount);
    std::lock_guard lk(m);
    if (loaded[library]) return;
    if (!::dlopen(kLibraries[library], RTLD_LAZY | RTLD_GLOBAL)) {
        const char* why = ::dlerror();
        report_panic("startup",
                     fmt::format("failed to load library `{}`: {}", kLibraries[library], why ? why : "?"));
        std::abort();
    }
    loaded[library] = true;
}

}  // namespace

}  // namespace corvesta::gui::deferred

// The first call of a deferred function lands here (from the stub, registers kept): the
// library is loaded, the slot now leads straight to the function, and the call goes on there.
extern "C" void* cv_deferred_resolve(unsigned index) {
    using namespace corvesta::gui::deferred;
    const Symbol& s = kSymbols[index];
    load(s.library);
    void* fn = ::dlsym(RTLD_DEFAULT, s.name);
    if (!fn) {
        corvesta::report_panic("startup",
                               fmt::format("`{}` is missing from `{}`", s.name, kLibraries[s.library]));
        std::abort();
    }
    __atomic_store_n(&cv_deferred_slots[index], fn, __ATOMIC_RELEASE);
    return fn;
}
