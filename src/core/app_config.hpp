// Built-in application configuration; constants, any thread.
#pragma once

#include <string_view>

namespace corvesta {

inline constexpr std::string_view kProductName = "Corvesta Launcher";
// The one version of the launcher, the project's version in CMakeLists.txt (given to app_config.cpp
// alone, so a release compiles one file again).
extern const std::string_view kAppVersion;
// Names the application's own data and config folders and the single-instance bus name.
inline constexpr std::string_view kAppIdentifier = "net.corvesta.launcher";
inline constexpr std::string_view kPackageName = "corvesta-launcher";
inline constexpr std::string_view kPackageAuthors = "Corvesta Team";
inline constexpr std::string_view kPackageDescription =
    "Corvesta Launcher — лаунчер Minecraft для серверов сети Corvesta";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 700;

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: https: http:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; "
    "base-uri 'self'; form-action 'none'";

}  // namespace corvesta
