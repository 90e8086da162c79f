// A build checked once, before anything is fetched, created or placed: the build record with the
// platform key its Java runtime and files are chosen by, the manifest, and its entries for that
// platform, which passed the entry checks. Download, placement and pruning take only this; the
// commands that receive a build from outside make it. Any thread (pure).
#pragma once

#include <string>
#include <vector>

#include "commands/install/build_runtime.hpp"
#include "commands/install/manifest.hpp"
#include "core/launch_error.hpp"

namespace corvesta::install {

// A build record this machine can run: its platform key is this machine's, passed through the
// platform rule with the build's Java major.
class SupportedRuntime {
  public:
    static LaunchExpected<SupportedRuntime> check(BuildRuntime runtime);

    const BuildRuntime& runtime() const { return runtime_; }
    const std::string& platform_key() const { return platform_key_; }

  private:
    friend class CheckedBuild;
    SupportedRuntime(BuildRuntime runtime, std::string platform_key)
        : runtime_(std::move(runtime)), platform_key_(std::move(platform_key)) {}

    BuildRuntime runtime_;
    std::string platform_key_;
};

class CheckedBuild {
  public:
    // The entry checks over the manifest, for the platform the record was checked for.
    static LaunchExpected<CheckedBuild> check(SupportedRuntime runtime, Manifest manifest);
    // Both checks, the platform first.
    static LaunchExpected<CheckedBuild> check(BuildRuntime runtime, Manifest manifest);

    const BuildRuntime& runtime() const { return runtime_.runtime_; }
    const std::string& platform_key() const { return runtime_.platform_key_; }
    // As received, every platform's entries included (its mirrors; the file check the game asks for).
    const Manifest& manifest() const { return manifest_; }
    // This platform's entries, in the manifest's order: the only ones anything installs or counts.
    const std::vector<FileEntry>& files() const { return files_; }

  private:
    CheckedBuild(SupportedRuntime runtime, Manifest manifest, std::vector<FileEntry> files)
        : runtime_(std::move(runtime)), manifest_(std::move(manifest)), files_(std::move(files)) {}

    SupportedRuntime runtime_;
    Manifest manifest_;
    std::vector<FileEntry> files_;
};

}  // namespace corvesta::install
