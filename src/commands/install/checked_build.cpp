/*
 * Turns a build record and a manifest into a `CheckedBuild` through two gates, platform support
 * first and the file entries second; a refusal at either gives an error and no object.
 */
#include "commands/install/checked_build.hpp"

#include "commands/install/entry_checks.hpp"
#include "commands/install/platform_key.hpp"

namespace corvesta::install {

LaunchExpected<SupportedRuntime> SupportedRuntime::check(BuildRuntime runtime) {
    std::string key = CV_TRY(check_platform_support(install::platform_key(), runtime.java_major));
    return SupportedRuntime(std::move(runtime), std::move(key));
}

LaunchExpected<CheckedBuild> CheckedBuild::check(SupportedRuntime runtime, Manifest manifest) {
    // Must run before the moves below, which empty the manifest and the platform key it reads.
    auto files = CV_TRY(check_build_entries(manifest.files, runtime.platform_key()));
    return CheckedBuild(std::move(runtime), std::move(manifest), std::move(files));
}

LaunchExpected<CheckedBuild> CheckedBuild::check(BuildRuntime runtime, Manifest manifest) {
    auto supported = CV_TRY(SupportedRuntime::check(std::move(runtime)));
    return check(std::move(supported), std::move(manifest));
}

}  // namespace corvesta::install
