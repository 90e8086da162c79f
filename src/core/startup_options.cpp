/*
 * Turns the command line into StartupOptions, sorting an install root into accepted or rejected,
 * and holds the flag by which set-up tells the window watchdog that it has begun.
 */
#include "core/startup_options.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta {

namespace {

// Whether the "--install-root" candidate is acceptable: >= 3 components and "corvesta" in it.
bool accept_install_root(const std::string& candidate) {
    std::filesystem::path p(candidate);
    // The root counts as a component: "/opt/corvesta" has three and passes this test, "/corvesta"
    // has two and fails. Empty parts from a trailing slash and later "." parts add nothing.
    size_t components = 0;
    bool first = true;
    for (const auto& part : p) {
        const auto& s = part.native();
        if (s.empty() || (s == "." && !first)) continue;
        first = false;
        ++components;
    }
    if (components < 3) return false;
    return text::to_lower_unicode(lossy_utf8(candidate)).find("corvesta") != std::string::npos;
}

}  // namespace

StartupOptions parse_startup_options(const std::vector<std::string>& argv) {
    StartupOptions o;
    o.uninstall_mode = std::find(argv.begin(), argv.end(), "--uninstall") != argv.end();
    o.relocated = std::find(argv.begin(), argv.end(), "--uninstall-relocated") != argv.end();
    // Writing i + 1 < size keeps an empty argv from underflowing and ignores a flag with no value
    // after it. Only the first pair is read, accepted or not.
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] != "--install-root") continue;
        if (accept_install_root(argv[i + 1]))
            o.install_root = argv[i + 1];
        else
            o.rejected_install_root = argv[i + 1];
        break;
    }
    return o;
}

namespace {
std::atomic<bool> g_setup_started{false};
}  // namespace

std::atomic<bool>& setup_started() {
    return g_setup_started;
}

}  // namespace corvesta
