// Where the java of an unpacked Java runtime folder lies, and whether it can run; any thread
// (blocking file calls).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvesta::install {

namespace fs = std::filesystem;

// A regular, executable file.
bool is_usable_java(const fs::path& p);
// `find_java_in_jre`: <folder>/Contents/Home/bin/java, else <folder>/bin/java, when it exists.
std::optional<fs::path> find_java_in_jre(const fs::path& folder);
// The java of an unpacked runtime folder: under `top_dir`, else in one of its folders.
std::optional<fs::path> find_runtime_java(const fs::path& runtime_dir, std::string_view top_dir);
// Whether an unpacked runtime folder holds a runnable java. The download stage and the launch
// judge the folder alike: a damaged one has its archive fetched again and is unpacked anew.
bool bundled_runtime_ready(const fs::path& runtime_dir, std::string_view top_dir);

}  // namespace corvesta::install
