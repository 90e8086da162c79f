// A java stand-in for the Java search and probe tests; any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace corvesta::test {

// A java stand-in that prints a properties block on standard error.
inline std::filesystem::path fake_java(const std::filesystem::path& dir, std::string_view version,
                                       std::string_view arch) {
    std::filesystem::path p = dir / "bin" / "java";
    // printf is built into the shell: the tests change PATH.
    write_text(p, "#!/bin/sh\nprintf 'Property settings:\\n    java.version = " + std::string(version) +
                      "\\n    os.arch = " + std::string(arch) + "\\n    java.vendor = Fake\\n' >&2\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

}  // namespace corvesta::test
