// Whether a folder is empty, and a bounded wait for another thread to empty it; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace corvesta::test {

inline bool folder_empty(const std::filesystem::path& dir) {
    return std::filesystem::is_directory(dir) &&
           std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

// The file goes on the launcher's own thread once the JVM has read it: waits for that, bounded.
inline bool empties(const std::filesystem::path& dir) {
    for (int i = 0; i < 3000 && !folder_empty(dir); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return folder_empty(dir);
}

}  // namespace corvesta::test
