// Starting the desktop's opener (xdg-open) for links and folders; any thread (blocks up to 3 s).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace corvesta::opener {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The process's own environment, in its order.
Environment current_environment();

// The first executable file named `name` in the ':'-separated search path.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path);

enum class Failure { Start, Exited, Query };
struct OpenerError {
    Failure kind;
    std::string text;  // the system's error text or the exit status text
};

// Runs `program` (a path) with argv, the given environment (none: this process's) and working
// folder (none: this process's), standard streams on the null device. Waits at most 3 s: exit 0
// or a child still running after that is success; a child left running is reaped by a detached
// thread, so no defunct process stays behind.
Expected<void, OpenerError> run_opener(const std::string& program, const std::vector<std::string>& argv,
                                       const std::optional<Environment>& env,
                                       const std::optional<std::string>& cwd);

// xdg-open on the launcher's PATH with its environment and working folder unchanged;
// the error is a plain reason text.
Status open_with_desktop(const std::string& target);

}  // namespace corvesta::opener
