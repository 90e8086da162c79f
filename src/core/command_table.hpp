// The table of the interface's commands; built once, read from any thread.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "core/command_context.hpp"

namespace corvesta {

enum class CommandMode {
    Sync,  // runs on the calling thread
    Task,  // a detached task on the task runtime
};

// A command answers json (written with sorted keys) or ojson (keys in the order they were
// written: the records whose documented key order is not the sorted one).
using CommandFn = std::function<Result<ojson>(const Args&, CommandContext&)>;

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    CommandFn fn;
};

class CommandTable {
  public:
    void add(std::string_view name, CommandMode mode, CommandFn fn);
    // Exact, case-sensitive match of the whole name.
    const CommandEntry* find(std::string_view name) const;
    const std::vector<CommandEntry>& all() const { return commands_; }

  private:
    std::vector<CommandEntry> commands_;
};

// The table with every command built so far.
const CommandTable& command_table();

// A family's registration function, written at file scope of its module in src/commands/<subsystem>/
// and named after that file:
//   CV_COMMAND_FAMILY(data_dir_commands) { t.add("get_data_dir", CommandMode::Sync, desktop::get_data_dir); }
// The build finds every such line and calls it when the table is made.
#define CV_COMMAND_FAMILY(name) void corvesta::commands::register_##name(corvesta::CommandTable& t)

namespace commands {
#define CV_FAMILY(name) void register_##name(CommandTable& t);
#include "command_families.inc"
#undef CV_FAMILY
}  // namespace commands

}  // namespace corvesta
