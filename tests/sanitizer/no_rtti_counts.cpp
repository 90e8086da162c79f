// Built without RTTI and without the sanitizers, as WebKit's JavaScript engine is: its count block's
// vtable carries no type information.
#include <memory>

namespace {
struct Held {
    int value = 1;
};
std::weak_ptr<Held> kept;
}  // namespace

// The last strong use ends while a weak one stays, so libstdc++'s out-of-line release runs; the
// dynamic linker binds it to the sanitized program's own copy.
extern "C" __attribute__((visibility("default"))) void cv_release_while_weak_kept() {
    auto strong = std::make_shared<Held>();
    kept = strong;
    strong.reset();
}
