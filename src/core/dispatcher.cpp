/*
 * Finds a command in the table, runs its handler in place or on a spawned task, and hands the
 * result to the reply. An exception from the handler or from building its arguments becomes a
 * failed result.
 */
#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include "core/launcher_log.hpp"
#include "platform/runtime.hpp"

namespace corvesta {

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

namespace {

// Runs the handler; an exception rejects the call instead of leaving it unanswered.
Result<ojson> run_handler(const CommandEntry& entry, const json& args, CommandContext& ctx) {
    try {
        Args a(args, entry.name);
        return entry.fn(a, ctx);
    } catch (...) {
        std::string msg = exception_message(std::current_exception());
        report_panic(fmt::format("command {}", entry.name), msg);
        return fail(fmt::format("Внутренняя ошибка команды {}: {}", entry.name, msg));
    }
}

}  // namespace

bool dispatch_command(const CommandTable& table, std::string_view name, json args, CommandContext& ctx,
                      Reply reply) {
    const CommandEntry* entry = table.find(name);
    if (!entry) return false;
    if (entry->mode != CommandMode::Task) {
        reply(run_handler(*entry, args, ctx));
        return true;
    }
    // The task owns the arguments and the reply but only points at the table entry and the
    // context, so both must outlive it.
    runtime::spawn([entry, args = std::move(args), &ctx,
                    reply = std::move(reply)] { reply(run_handler(*entry, args, ctx)); },
                   entry->name);
    return true;
}

}  // namespace corvesta
