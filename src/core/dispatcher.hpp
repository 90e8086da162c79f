// Selects a command by name and runs it at once or as a task; called on the thread that
// delivers interface calls (the GTK main thread in the app).
#pragma once

#include <functional>
#include <string_view>

#include "core/command_context.hpp"
#include "core/command_table.hpp"

namespace corvesta {

// Called exactly once per dispatched call, possibly from a worker thread. The value keeps the
// key order the command wrote (see CommandFn).
using Reply = std::function<void(Result<ojson>)>;

// True when the name is a command of the table: the reply has then been called or will be
// called by the started task. False otherwise ("Command {} not found" is the caller's text).
bool dispatch_command(const CommandTable& table, std::string_view name, json args, CommandContext& ctx,
                      Reply reply);

std::string not_found_text(std::string_view name);

}  // namespace corvesta
