/*
 * Opens a link in the player's desktop once its scheme has passed allowed_link. Without APPDIR the
 * desktop interface opens it. With APPDIR the launcher runs xdg-open itself on a blocking thread:
 * the mount folder is taken from APPDIR, the environment is cleaned of it, and the program is
 * looked up in the cleaned PATH, so the child does not pick up the image's own folders.
 */
#include "commands/desktop/links.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "core/command_table.hpp"
#include "platform/os_error.hpp"
#include "platform/runtime.hpp"

namespace corvesta::desktop {

namespace {

// Dropped by exact name whatever their value, even when the mount is empty.
constexpr std::array<std::string_view, 6> kDroppedVariables = {"APPIMAGE", "APPDIR",      "OWD",
                                                               "ARGV0",    "GDK_BACKEND", "GTK_THEME"};
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Empty entries are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty entry.
// Joining the parts with ':' restores the value.
std::vector<std::string> split_colon(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(':', start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return out;
        start = end + 1;
    }
}

}  // namespace

bool allowed_link(std::string_view url) {
    std::string low(url.substr(0, 8));
    for (auto& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view p : {"http://", "https://", "mailto:", "tel:"})
        if (low.starts_with(p)) return true;
    return false;
}

std::string mount_folder(std::string_view appdir) {
    std::string m = lossy_utf8(appdir);
    while (!m.empty() && m.back() == '/') m.pop_back();
    // An APPDIR of "/" ends up empty here, which clean_child_environment takes as no mount.
    return m;
}

opener::Environment clean_child_environment(const opener::Environment& env, std::string_view mount) {
    opener::Environment out;
    for (const auto& [name, value] : env) {
        if (std::find(kDroppedVariables.begin(), kDroppedVariables.end(), name) != kDroppedVariables.end())
            continue;
        // Every text starts with an empty prefix, so without this branch all entries would be
        // removed.
        if (mount.empty()) {
            out.emplace_back(name, value);
            continue;
        }
        auto parts = split_colon(lossy_utf8(value));
        bool inside = false;
        for (const auto& p : parts) inside = inside || p.starts_with(mount);
        // A value with nothing from the mount is copied as it was, not in its lossy UTF-8 form.
        if (!inside) {
            out.emplace_back(name, value);
            continue;
        }
        std::string kept;
        bool any = false;
        for (const auto& p : parts) {
            if (p.starts_with(mount)) continue;
            // The flag, not the emptiness of the text, decides on the separator, because the first
            // kept entry may be empty: with mount "/m", "/m/lib::/usr/lib" becomes ":/usr/lib".
            if (any) kept += ':';
            kept += p;
            any = true;
        }
        // A variable with no entries left is omitted rather than set to empty. PATH alone gets the
        // default list, as programs are still searched for through it.
        if (any)
            out.emplace_back(name, kept);
        else if (name == "PATH")
            out.emplace_back(name, std::string(kDefaultPath));
    }
    return out;
}

namespace {

// Starts xdg-open for the link with the cleaned environment, in $HOME (else "/").
Status open_url_worker(const std::string& url, std::string_view appdir) {
    std::string mount = mount_folder(appdir);
    opener::Environment env = clean_child_environment(opener::current_environment(), mount);
    std::string path;
    for (const auto& [k, v] : env)
        if (k == "PATH") path = v;
    const char* home = std::getenv("HOME");
    std::string cwd = home ? home : "/";
    auto program = opener::find_program("xdg-open", path);
    // The search gives no reason of its own, so the text is built from ENOENT and reads like a
    // failed start.
    if (!program) return fail(fmt::format("Не удалось запустить xdg-open: {}", os_error_text(ENOENT)));
    auto r = opener::run_opener(*program, {"xdg-open", url}, env, cwd);
    if (r) return {};
    switch (r.error().kind) {
        case opener::Failure::Start:
            return fail(fmt::format("Не удалось запустить xdg-open: {}", r.error().text));
        case opener::Failure::Exited:
            return fail(fmt::format("xdg-open завершился с ошибкой: {}", r.error().text));
        case opener::Failure::Query:
            break;
    }
    return fail(fmt::format("xdg-open: {}", r.error().text));
}

Result<json> open_external_url(const Args& a, CommandContext& ctx) {
    std::string url = CV_TRY(a.text("url"));
    if (!allowed_link(url)) return fail(fmt::format("Схема адреса не разрешена: {}", url));
    // The value is copied into a string and captured by value, so the task does not depend on this
    // frame or on the environment's storage.
    if (const char* appdir = std::getenv("APPDIR")) {
        std::string dir = appdir;
        auto done = runtime::spawn_blocking([url, dir] { return open_url_worker(url, dir); });
        // The inner check covers the task failing to run, the outer one the error returned by
        // open_url_worker.
        CV_TRY_VOID(CV_TRY(runtime::await_blocking(std::move(done), "Не удалось открыть ссылку: {}")));
        return nullptr;
    }
    if (auto st = ctx.desktop.open_url(url); !st)
        return fail(fmt::format("Не удалось открыть ссылку: {}", st.error()));
    return nullptr;
}

}  // namespace

}  // namespace corvesta::desktop

CV_COMMAND_FAMILY(links) {
    using namespace corvesta::desktop;
    t.add("open_external_url", CommandMode::Task, desktop::open_external_url);
}
