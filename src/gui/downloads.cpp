#include "gui/downloads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <system_error>

#include "core/launcher_log.hpp"
#include "gui/c_edge.hpp"

namespace corvesta::gui {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPathKey = "corvesta-download-path";

// The page learns the outcome from a DOM event: {ok, path} or {ok: false, error}.
void tell_page(WebKitDownload* download, const nlohmann::json& detail) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (!view) return;
    std::string script =
        fmt::format("window.dispatchEvent(new CustomEvent('corvesta-download',{{detail:{}}}));",
                    detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

const char* chosen_path(WebKitDownload* download) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(download), kPathKey));
}

std::filesystem::path download_folder();
std::filesystem::path free_download_path(const std::filesystem::path& folder, const std::string& suggested);

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    fs::path folder = download_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::path target = free_download_path(folder, suggested ? suggested : "");
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(target.c_str(), nullptr, &err);
    if (!uri) {
        append_launcher_log(fmt::format("[download] путь {} не подходит: {}", target.string(), err->message));
        g_error_free(err);
        webkit_download_cancel(download);
        return TRUE;
    }
    g_object_set_data_full(G_OBJECT(download), kPathKey, g_strdup(target.c_str()), g_free);
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_finished(WebKitDownload* download, gpointer) {
    // A failed download also ends with "finished"; "failed" has already told the page.
    if (g_object_get_data(G_OBJECT(download), "corvesta-download-failed")) return;
    const char* path = chosen_path(download);
    if (!path) return;
    append_launcher_log(fmt::format("[download] сохранено: {}", path));
    tell_page(download, {{"ok", true}, {"path", path}});
}

void on_failed(WebKitDownload* download, GError* error, gpointer) {
    g_object_set_data(G_OBJECT(download), "corvesta-download-failed", GINT_TO_POINTER(1));
    const char* path = chosen_path(download);
    std::string text = fmt::format("Не удалось сохранить файл{}: {}", path ? fmt::format(" {}", path) : "",
                                   error ? error->message : "неизвестная ошибка");
    append_launcher_log(fmt::format("[download] {}", text));
    tell_page(download, {{"ok", false}, {"error", text}});
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK((c_edge<on_decide_destination>)), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK((c_edge<on_failed>)), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK((c_edge<on_finished>)), nullptr);
}

// The user's download folder: the XDG one, else the home folder.
fs::path download_folder() {
    if (const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); dir && *dir) return dir;
    return g_get_home_dir();
}

// A path in `folder` for a file the page suggested as `suggested`: only its last name part is
// used, and when that name is taken, "name (1).ext", "name (2).ext", … instead.
fs::path free_download_path(const fs::path& folder, const std::string& suggested) {
    // Only a plain name: no folders, nothing hidden, nothing that climbs out.
    std::string name = fs::path(suggested).filename().string();
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    if (name.empty()) name = "download";
    fs::path base(name);
    std::string stem = base.stem().string(), ext = base.extension().string();
    fs::path candidate = folder / name;
    struct stat st {};
    // Bounded: a folder that cannot be read gives the last candidate, and WebKit refuses to overwrite.
    for (int n = 1; n < 10000 && ::lstat(candidate.c_str(), &st) == 0; ++n)
        candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    return candidate;
}

}  // namespace

void handle_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK((c_edge<on_download_started>)), nullptr);
}

}  // namespace corvesta::gui
