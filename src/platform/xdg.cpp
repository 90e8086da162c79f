/*
 * Finds the user's base folders from the environment, with fixed places below the home folder as
 * the second choice. The three base folders differ only in the names passed to base, and the
 * application folders append an identifier to them. A home folder that cannot be found passes up
 * as no value; nothing is created on disk.
 */
#include "platform/xdg.hpp"

#include <pwd.h>
#include <unistd.h>
#include <cstdlib>
#include <string>

namespace corvesta::xdg {

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::string buf(16384, '\0');
    // A zero return with res null means the user has no entry. pw_dir points into buf, so the path
    // is built while buf still exists.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
        return fs::path(res->pw_dir);
    return std::nullopt;
}

namespace {
std::optional<fs::path> base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && v[0] == '/') return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback;
}
}  // namespace

std::optional<fs::path> data_home() {
    return base("XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> config_home() {
    return base("XDG_CONFIG_HOME", ".config");
}
std::optional<fs::path> cache_home() {
    return base("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> app_data_dir(std::string_view app_identifier) {
    auto d = data_home();
    if (!d) return std::nullopt;
    return *d / std::string(app_identifier);
}

std::optional<fs::path> app_config_dir(std::string_view app_identifier) {
    auto d = config_home();
    if (!d) return std::nullopt;
    return *d / std::string(app_identifier);
}

}  // namespace corvesta::xdg
