// Reading the arguments of `launch_v2` and `prepare_launch_v2` into their records, with the
// argument error texts of the command dispatch; any thread.
#pragma once

#include "commands/launch/install_stretch.hpp"
#include "core/args.hpp"

namespace corvesta::launch {

// The eight values of a `launch_v2` call, read in the order slug, versionLabel, bearer, player,
// jreChoice, ramMb, fullscreen, autoJoinServer; the first that cannot be read is the error.
Result<LaunchRequest> read_launch_request(const Args& a);

}  // namespace corvesta::launch
