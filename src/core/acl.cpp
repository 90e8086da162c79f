/*
 * Decides whether a call from the interface may reach a command, and forms the permission names of
 * commands. check() is the gate: it looks at where the call comes from and then asks granted(),
 * which searches fixed lists. A key found in none of them is refused, so access has to be listed
 * explicitly. The lists are constant and nothing here changes at run time.
 */
#include "core/acl.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvesta::acl {

// A name added here is open to the main window unless it is also put in kNotGranted. The array
// size must change with the list: too many names do not compile, while too few leave empty entries
// at the end, which an empty key would match in granted().
const std::array<std::string_view, 81> kOwnCommands = {
    // Application shell
    "autostart_enabled",
    "current_os",
    "data_dir_status",
    "discord_app_id",
    "discord_clear_activity",
    "discord_set_activity",
    "dismiss_launcher_window",
    "get_backend_url",
    "get_data_dir",
    "net_probe",
    "notify_update_available",
    "open_data_dir",
    "open_external_url",
    "reset_tray_tooltip",
    "restore_launcher_window",
    "save_log",
    "set_autostart",
    "set_data_dir_override",
    "set_discord_rpc",
    "set_minimize_to_tray",
    "tray_present",
    // Accounts and sessions
    "auth_login",
    "browser_login_cancel",
    "browser_login_start",
    "browser_login_wait",
    "captcha_cancel",
    "captcha_challenge",
    "captcha_solve",
    "get_me",
    "get_my_achievements_summary",
    "get_my_playtime",
    "get_my_privileges",
    "invalidate_session",
    "refresh_session",
    "session_clear",
    "session_load",
    "session_save",
    "unverified_email_change",
    "unverified_email_resend",
    // Server catalog and profiles
    "delete_instance",
    "favorites_load",
    "favorites_save",
    "get_profile",
    "instance_info",
    "list_profiles",
    "network_uptime",
    "search_by_mods",
    // Build download and installation
    "download_build_v2",
    "fetch_build_runtime_v2",
    "fetch_manifest_v2",
    "request_file_verify",
    // Game launch
    "build_java_major",
    "cancel_launch",
    "detect_java_runtimes",
    "early_window_set_mode",
    "early_window_status",
    "kill_minecraft",
    "launch_v2",
    "prepare_launch_v2",
    "probe_java_runtime",
    "ram_budget",
    "running_pid",
    // Game session monitoring
    "crash_parse_log",
    "game_load_history",
    "game_window_visible",
    "l31_cover",
    "l31_menu_art",
    "l31_release",
    "open_crash_reports_dir",
    "report_failure",
    // Launcher update and uninstall
    "check_launcher_update",
    "get_launch_mode",
    "install_launcher_update",
    "set_update_required",
    "stage_launcher_update",
    "staged_launcher_update",
    "uninstall_cancel",
    "uninstall_find_blockers",
    "uninstall_kill_blockers",
    "uninstall_run",
    "uninstall_scan",
};

namespace {

// Dispatched, but never granted to the window: the interface installs through launch_v2.
constexpr std::array<std::string_view, 3> kNotGranted = {"download_build_v2", "fetch_build_runtime_v2",
                                                         "fetch_manifest_v2"};

// The framework operations the window's interface may call through the bridge.
constexpr std::array<std::string_view, 8> kFrameworkGrants = {
    "plugin:window|minimize",        "plugin:window|close",        "plugin:window|start_dragging",
    "plugin:window|toggle_maximize", "plugin:window|is_maximized", "plugin:dialog|open",
    "plugin:opener|open_url",        "plugin:notification|notify",
};

// Works on a copy: "launch_v2" becomes "launch-v2", and allow_permission makes "allow-launch-v2"
// of it. granted() compares the original spelling with underscores, so a dashed name does not
// match there.
std::string dashed(std::string_view name) {
    std::string s(name);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

}  // namespace

std::string allow_permission(std::string_view command) {
    return "allow-" + dashed(command);
}
std::string deny_permission(std::string_view command) {
    return "deny-" + dashed(command);
}

bool granted(std::string_view key) {
    // Generic because the lists are arrays of different sizes and so of different types. The match
    // is exact, including case.
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), key) != list.end(); };
    if (in(kFrameworkGrants)) return true;
    // "launch_v2" passes, while "download_build_v2" is in the first list but is turned down by the
    // second.
    return in(kOwnCommands) && !in(kNotGranted);
}

Status check(std::string_view key, const CallOrigin& origin) {
    // All three conditions must hold: a granted command is still refused from another window or
    // from content that is not local. The refusal names the command but not the condition that
    // failed.
    if (origin.local && origin.window_label == "main" && granted(key)) return {};
    return fail(fmt::format("Command {} not allowed by ACL", key));
}

}  // namespace corvesta::acl
