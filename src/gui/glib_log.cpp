#include "gui/glib_log.hpp"

#include <glib.h>

#include <string_view>

#include "core/launcher_log.hpp"
#include "gui/c_edge.hpp"

namespace corvesta::gui {

namespace {

std::string_view field_text(const GLogField& f) {
    if (!f.value) return {};
    const char* v = static_cast<const char*>(f.value);
    return f.length < 0 ? std::string_view(v) : std::string_view(v, static_cast<size_t>(f.length));
}

GLogWriterOutput write_record(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    // Errors and criticals go to the sink (which keeps its own limit); the rest is left to
    // GLib's own writer as before.
    if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)))
        return g_log_writer_default(level, fields, n, nullptr);
    std::string_view domain = "glib", message;
    for (gsize i = 0; i < n; ++i) {
        std::string_view key = fields[i].key ? fields[i].key : "";
        if (key == "GLIB_DOMAIN" && fields[i].value) domain = field_text(fields[i]);
        if (key == "MESSAGE") message = field_text(fields[i]);
    }
    log_error(domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_writer() {
    g_log_set_writer_func(c_edge<write_record, G_LOG_WRITER_UNHANDLED>, nullptr, nullptr);
}

}  // namespace corvesta::gui
