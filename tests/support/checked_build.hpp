// A build of the given files, checked as a command edge checks one, for tests that drive the
// install steps on their own; test thread.
#pragma once

#include <utility>
#include <vector>

#include "commands/install/checked_build.hpp"

namespace corvesta::test {

// A Java 17 build record with these entries; the check's refusal when it refuses them.
inline LaunchExpected<install::CheckedBuild> checked_build(std::vector<install::FileEntry> files) {
    install::BuildRuntime runtime;
    runtime.java_major = 17;
    install::Manifest manifest;
    manifest.files = std::move(files);
    return install::CheckedBuild::check(std::move(runtime), std::move(manifest));
}

}  // namespace corvesta::test
