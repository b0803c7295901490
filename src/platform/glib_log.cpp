/*
 * Installs a GLib log writer that turns each structured record into a level, a target and a text
 * for the program's own log. The writer keeps no state between records.
 */
#include "platform/glib_log.h"

#include <glib.h>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/utf8.h"

namespace pelsar::platform {
namespace {

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    log::Level level = log::Level::Debug;
    // The most severe flag wins; debug records and levels not tested here stay Debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        level = log::Level::Error;
    } else if (flags & G_LOG_LEVEL_WARNING) {
        level = log::Level::Warn;
    } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        level = log::Level::Info;
    }
    std::string domain = "default", message;
    for (gsize i = 0; i < n; ++i) {
        const std::string_view key = fields[i].key;
        // A length of 0 or more counts bytes, with no terminator promised; a negative one means a
        // NUL-terminated string. A counted GLIB_DOMAIN is ignored.
        if (fields[i].length >= 0) {
            if (key == "MESSAGE" && fields[i].value) {
                message.assign(static_cast<const char*>(fields[i].value),
                               static_cast<std::size_t>(fields[i].length));
            }
            continue;
        }
        const char* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) continue;
        if (key == "GLIB_DOMAIN") domain = value;
        if (key == "MESSAGE") message = value;
    }
    const std::string target = "glib::" + domain;
    if (log::enabled(level, target)) log::emit(level, target, utf8::decode_lossy(message));
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_logs() {
    static std::once_flag once;
    // The guard matters because GLib expects its writer to be set only once.
    std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace pelsar::platform
