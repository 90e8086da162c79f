// A folder opened to writers other than its owner, for tests of the rules that refuse such
// folders; test thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace corvesta::test {

// The mode open_to_others gives: group-writable where root can give the folder a group other
// users are in ("nogroup"), else writable by everyone. With umask 002 a group-writable folder of
// the player's own private group is the player's alone, so the group must be another's.
inline unsigned others_mode() {
    return ::geteuid() == 0 ? 0775 : 0777;
}
inline std::string others_mode_text() {
    return ::geteuid() == 0 ? "0775" : "0777";
}
inline bool open_to_others(const std::filesystem::path& p) {
    if (::geteuid() == 0 && ::chown(p.c_str(), uid_t(-1), 65534) != 0) return false;
    return ::chmod(p.c_str(), others_mode()) == 0;
}

}  // namespace corvesta::test
