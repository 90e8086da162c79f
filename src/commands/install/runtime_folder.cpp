/*
 * Finds java inside an unpacked runtime by trying fixed layouts, first in the named folder, then
 * in each subfolder. The search asks only whether the path exists; whether it can run is asked
 * afterwards, of the one hit.
 */
#include "commands/install/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace corvesta::install {

namespace {

// Follows links, so a dangling link counts as absent.
bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool is_usable_java(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_java_in_jre(const fs::path& folder) {
    for (fs::path p : {folder / "Contents" / "Home" / "bin" / "java", folder / "bin" / "java"})
        if (exists_following(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> find_runtime_java(const fs::path& runtime_dir, std::string_view top_dir) {
    if (auto hit = find_java_in_jre(top_dir.empty() ? runtime_dir : runtime_dir / std::string(top_dir)))
        return hit;
    std::error_code ec;
    fs::directory_iterator it(runtime_dir, ec), end;
    // A missing or unreadable folder sets `ec`, which ends the scan without throwing.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (!fs::is_directory(it->path(), dec)) continue;
        // The first hit wins even if it is not executable; later folders are then not tried.
        if (auto hit = find_java_in_jre(it->path())) return hit;
    }
    return std::nullopt;
}

bool bundled_runtime_ready(const fs::path& runtime_dir, std::string_view top_dir) {
    auto java = find_runtime_java(runtime_dir, top_dir);
    return java && is_usable_java(*java);
}

}  // namespace corvesta::install
