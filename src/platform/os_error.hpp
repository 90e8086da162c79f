// System error texts in the program's one format; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace corvesta {

// "<message> (os error <n>)", the form every file and socket failure is shown in.
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace corvesta
