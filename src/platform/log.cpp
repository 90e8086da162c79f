/*
 * Routes each diagnostic record to the sink held in one atomic pointer, or to standard error while
 * that pointer is null. The sink runs on the thread that records, so it can be entered by several
 * threads at once.
 */
#include "platform/log.hpp"

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace corvesta::diag {

namespace {

std::atomic<Sink> g_sink{nullptr};

void write_stderr(std::string_view line) {
    std::string out = text::escape_controls(line) + '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void fallback(Level level, std::string_view target, std::string_view message) {
    switch (level) {
        case Level::Info:
        case Level::Warn:
            write_stderr(std::string(message));
            break;
        case Level::Error:
            write_stderr(fmt::format("[log] {}: {}", target, message));
            break;
        case Level::Panic:
            write_stderr(fmt::format("[panic] {}: {}", target, message));
            break;
    }
}

}  // namespace

void set_sink(Sink sink) {
    g_sink.store(sink);
}

void record(Level level, std::string_view target, std::string_view message) {
    // Loaded once, so a concurrent set_sink cannot make the pointer null between the test and the
    // call; a record past this load still goes to the former sink.
    Sink s = g_sink.load();
    (s ? s : fallback)(level, target, message);
}

std::string exception_message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "без описания";
    }
}

}  // namespace corvesta::diag
