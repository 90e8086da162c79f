#include "platform/constant_time.hpp"

namespace corvesta::constant_time {

bool equal(std::string_view given, std::string_view expected) {
    // Every byte of `expected` is looked at whatever `given` holds.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
    }
    return diff == 0;
}

}  // namespace corvesta::constant_time
