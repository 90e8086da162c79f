// A small build record for tests of the launch's command line and switches; any thread.
#pragma once

#include <utility>

#include "commands/install/build_runtime.hpp"

namespace corvesta::test {

// The build "alpha" 1.4.2 on Forge 1.20.1 with the given version file.
inline install::BuildRuntime build_with(json version) {
    install::BuildRuntime b;
    b.slug = "alpha";
    b.version_label = "1.4.2";
    b.mc_version = "1.20.1";
    b.loader = "Forge";
    b.version_json = std::move(version);
    return b;
}

}  // namespace corvesta::test
