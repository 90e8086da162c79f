/*
 * Builds the command table once, on the first call from any thread, and finds commands by a linear
 * search over their names.
 */
#include "core/command_table.hpp"

#include <stdexcept>

namespace corvesta {

void CommandTable::add(std::string_view name, CommandMode mode, CommandFn fn) {
    if (find(name)) throw std::logic_error("command registered twice");
    commands_.push_back({name, mode, std::move(fn)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
    for (const auto& s : commands_)
        if (s.name == name) return &s;
    return nullptr;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
// Each family line of the included list becomes one registration call on t.
#define CV_FAMILY(name) commands::register_##name(t);
#include "command_families.inc"
#undef CV_FAMILY
        return t;
    }();
    return table;
}

}  // namespace corvesta
