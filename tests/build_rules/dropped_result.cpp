// Must not compile: each call below drops the answer of a fallible call.
#include "core/launch_error.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"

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
    // The platform's own fallible calls.
    files::sync(0);
    files::rename_entry("a", "b");
    paths::remove_tree("c");
    paths::open_dir_at(0, "d", false);
}

}  // namespace corvesta
