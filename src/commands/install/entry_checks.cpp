/*
 * Narrows a build's entry list to one platform and refuses the whole list at the first fault
 * found. Entries for other platforms are dropped before the checks, so a fault in one of them
 * refuses nothing. The first pass checks each kept entry while gathering the size total and the
 * set of paths. The second needs that set complete, since a clashing entry may come later in the
 * list.
 */
#include "commands/install/entry_checks.hpp"

#include <string>
#include <unordered_set>

#include <fmt/format.h>

#include "commands/install/build_files.hpp"
#include "commands/install/game_paths.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace corvesta::install {

std::optional<int64_t> add_size(int64_t total, int64_t size, int64_t limit) {
    if (size <= 0) return total;
    int64_t sum = 0;
    // The overflow test runs first, so only a true sum meets the limit. Reaching the limit exactly
    // passes: with limit 10, total 7 accepts size 3 but not 4.
    if (__builtin_add_overflow(total, size, &sum) || sum > limit) return std::nullopt;
    return sum;
}

LaunchExpected<std::vector<FileEntry>> check_build_entries(const std::vector<FileEntry>& all,
                                                           std::string_view platform_key) {
    std::vector<FileEntry> entries;
    entries.reserve(all.size());
    for (const auto& e : all)
        if (!entry_skipped_for_platform(e, platform_key)) entries.push_back(e);
    int64_t total = 0;
    // These views point into the strings of `entries`, which must stay unchanged while the set is
    // in use.
    std::unordered_set<std::string_view> paths;
    paths.reserve(entries.size());
    for (const auto& e : entries) {
        if (auto ok = check_relative_path(e.path); !ok)
            return launch_fail(LaunchError::io(fmt::format("файл сборки вне папки игры: {}", ok.error())));
        if (!(e.sha256_hex.size() == 64 && text::is_hex(e.sha256_hex)))
            return launch_fail(LaunchError::io(fmt::format("некорректный sha_hex: {} (файл {})",
                                                           lossy_utf8(e.sha256_hex), lossy_utf8(e.path))));
        if (e.size_bytes > kMaxEntryBytes)
            return launch_fail(LaunchError::message(
                fmt::format("Манифест сборки повреждён: размер файла {} ({} Б) больше допустимых {} Б",
                            lossy_utf8(e.path), e.size_bytes, kMaxEntryBytes)));
        auto sum = add_size(total, e.size_bytes);
        if (!sum)
            return launch_fail(LaunchError::message(fmt::format(
                "Манифест сборки повреждён: общий размер файлов больше допустимых {} Б", kMaxBuildBytes)));
        total = *sum;
        // A repeated path is stored once, though its size counts towards the total each time.
        paths.insert(e.path);
    }
    // A path that is also another entry's folder cannot be placed whole: refuse it up front
    // instead of failing halfway through the placement.
    for (const auto& e : entries) {
        std::string_view p = e.path;
        // Looks up the folder prefixes only: "a/b/c" tries "a", then "a/b", so a path never
        // clashes with itself or its duplicate.
        for (size_t slash = p.find('/'); slash != std::string_view::npos; slash = p.find('/', slash + 1))
            if (paths.contains(p.substr(0, slash)))
                return launch_fail(LaunchError::io(
                    fmt::format("Манифест сборки повреждён: {} — одновременно файл и папка ({})",
                                lossy_utf8(p.substr(0, slash)), lossy_utf8(p))));
    }
    return entries;
}

}  // namespace corvesta::install
