/*
 * Builds a directory tree for a test and removes it on destruction. The constructor makes the
 * folders, env() describes them as variables for a child process, and apply_to_process() sets a
 * subset of those in the current one.
 */
#include "support/temp_home.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvesta::test {

TempHome::TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "cv-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so it needs a writable buffer.
    char* made = ::mkdtemp(tmpl.data());
    if (!made) std::abort();
    root_ = made;
    fs::create_directories(data_home());
    fs::create_directories(config_home());
    fs::create_directories(cache_home());
}

TempHome::~TempHome() {
    std::error_code ec;
    // Without owner rights on the root, remove_all could not empty it; the error_code overloads
    // keep the destructor from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
    std::map<std::string, std::string> e;
    if (const char* p = std::getenv("PATH")) e["PATH"] = p;
    e["HOME"] = home().string();
    e["XDG_DATA_HOME"] = data_home().string();
    e["XDG_CONFIG_HOME"] = config_home().string();
    e["XDG_CACHE_HOME"] = cache_home().string();
    e["TMPDIR"] = root_.string();
    e["LANG"] = "C.UTF-8";
    e["ASAN_OPTIONS"] = "detect_leaks=0";
    return e;
}

void TempHome::apply_to_process() const {
    for (const auto& [k, v] : env())
        if (k != "PATH" && k != "ASAN_OPTIONS" && k != "TMPDIR") ::setenv(k.c_str(), v.c_str(), 1);
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace corvesta::test
