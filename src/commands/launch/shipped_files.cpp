/*
 * Finds files shipped with the launcher relative to its own executable and checks the agent jar
 * against a pinned hash before its path is given out. check_bundled_jars ties the steps together:
 * locate, hash, compare, and only then answer the path.
 */
#include "commands/launch/shipped_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::launch {

namespace {

// The folders searched for the launcher's own files, in order.
std::vector<fs::path> bundled_resource_dirs() {
    // Without the link to the running executable there is no folder to search, so the lookup fails
    // with an empty list of places.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // For /opt/app/bin/launcher the list is /opt/app/share/corvesta-launcher, then /opt/app/bin.
    fs::path dir = exe.parent_path();
    // The installed layout keeps the launcher's files in its share folder; a build tree keeps
    // them beside the executable.
    return {dir.parent_path() / "share" / "corvesta-launcher", dir};
}

}  // namespace

LaunchExpected<fs::path> resolve_bundled_resource(std::string_view name) {
    std::vector<std::string> searched;
    for (const auto& dir : bundled_resource_dirs()) {
        fs::path p = dir / std::string(name);
        struct stat st {};
        // stat follows links, so a link to a regular file is accepted, while a folder of that name
        // is passed over and the search goes on.
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
        searched.push_back(path_text(p));
    }
    std::string places;
    for (const auto& s : searched) places += (places.empty() ? "" : ", ") + s;
    return launch_fail(LaunchError::message(
        fmt::format("Не найден файл лаунчера {}. {}. Искали: {}", name,
                    "Переустановите лаунчер, скачав его заново с сайта Corvesta", places)));
}

Status check_bundled_jar_sha256(const fs::path& path, std::string_view expected_hex) {
    auto bytes = files::read_file(path);
    if (!bytes) return fail(fmt::format("read {}: {}", path_text(path), bytes.error()));
    std::string actual = crypto::sha256_hex(*bytes);
    // Hex digits may differ in case between the two texts, so the comparison ignores it.
    if (!text::ascii_iequal(actual, expected_hex))
        return fail(fmt::format("Bundled jar tampered: {} (expected {}, actual {})", path_text(path),
                                expected_hex, actual));
    return {};
}

LaunchExpected<fs::path> check_bundled_jars() {
    auto path = resolve_bundled_resource("resources/authlib-injector.jar");
    if (!path) return path;
    // An unreadable jar ends in the same error kind as a wrong hash; the text inside tells them
    // apart.
    if (auto ok = check_bundled_jar_sha256(*path, pinned_agent_jar_sha256()); !ok)
        return launch_fail(LaunchError::jar_tampered(ok.error()));
    return path;
}

}  // namespace corvesta::launch
