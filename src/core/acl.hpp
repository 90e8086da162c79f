// Access control of the interface's calls; any thread.
#pragma once

#include <array>
#include <string_view>

#include "platform/result.hpp"

namespace corvesta::acl {

// All 81 own commands of the application.
extern const std::array<std::string_view, 81> kOwnCommands;

struct CallOrigin {
    std::string_view window_label;  // the calling window
    bool local = false;             // the page came from the embedded files
};

// "allow-<name with - for _>"; the manifest's permission identifiers.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// Whether the window "main" is granted the key (own command or framework operation).
bool granted(std::string_view key);

// Rejects with "Command {} not allowed by ACL" unless a grant matches.
Status check(std::string_view key, const CallOrigin& origin);

}  // namespace corvesta::acl
