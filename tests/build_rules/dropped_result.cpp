// Must not compile: each call below drops the answer of a fallible call.
#include "core/launch_error.hpp"

namespace corvesta {

Status status() {
    return {};
}
Result<int> result() {
    return 1;
}
LaunchStatus launch_status() {
    return {};
}
LaunchExpected<int> launch_expected() {
    return 1;
}

void drops() {
    status();
    result();
    launch_status();
    launch_expected();
}

}  // namespace corvesta
