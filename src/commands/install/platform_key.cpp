/*
 * Gives the launcher's fixed platform key and picks whose Java runtime a build uses; for old Java
 * an ARM key is swapped for x64 or refused.
 */
#include "commands/install/platform_key.hpp"

#include <fmt/format.h>

namespace corvesta::install {

std::string platform_key() {
    return fmt::format("{}-{}", "linux", "x64");
}

LaunchExpected<std::string> check_platform_support(std::string_view key, int32_t java_major) {
    // Any other major, zero and negatives included, keeps the key: "macos-arm64" becomes
    // "macos-x64" with 8 but stays with 17.
    if (java_major >= 1 && java_major <= 8) {
        if (key == "win-arm64") return std::string("win-x64");
        if (key == "macos-arm64") return std::string("macos-x64");
        if (key == "linux-arm64")
            return launch_fail(
                LaunchError::message("Сборки на Minecraft до 1.13 (Java 8) на Linux с процессором ARM не "
                                     "запускаются: у их графической "
                                     "библиотеки LWJGL 2 нет версии под arm64. Запустите сборку на "
                                     "компьютере с процессором x86-64."));
    }
    return std::string(key);
}

}  // namespace corvesta::install
