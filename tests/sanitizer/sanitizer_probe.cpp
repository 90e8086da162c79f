// "release": meets libstdc++'s count-block release from a library without RTTI and prints
// "released". "overflow": overflows a signed integer of its own, which must stop it.
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" void cv_release_while_weak_kept();

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "release") == 0) {
        // Our own release of the same kind, so the program holds the instrumented copy.
        auto own = std::make_shared<int>(2);
        std::weak_ptr<int> weak = own;
        own.reset();
        cv_release_while_weak_kept();
        std::puts("released");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "overflow") == 0) {
        volatile int big = INT_MAX;
        int sum = big + argc;
        std::printf("%d\n", sum);
        return 0;
    }
    return 2;
}
