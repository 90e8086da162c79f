// The install subsystem's records in AppState, one of each, made with the state; any thread.
#pragma once

#include "commands/install/blob_cache.hpp"
#include "commands/install/download_worker.hpp"
#include "commands/install/progress.hpp"
#include "core/app_state.hpp"

namespace corvesta {
namespace install {

using Records = RecordSet<ProgressState,     // `ProgressState`
                          DownloadCounters,  // download engine counters
                          TempNameCounter,   // `temp_name_counter`
                          VerifiedBlobs>;    // blobs hashed by this process

}  // namespace install

template <class T>
requires install::Records::holds<T>
struct RecordHome<T> {
    using Set = install::Records;
};

}  // namespace corvesta
