#include <glib.h>

#include <mutex>
#include <string>

#include "common/log.h"
#include "shell/shell.h"

namespace pelsar::shell {
namespace {

log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    return log::Level::Debug;
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
    std::string_view domain = "default";
    std::string_view message;
    for (gsize i = 0; i < n; ++i) {
        const std::string_view key = fields[i].key;
        if (!fields[i].value) continue;
        const auto* value = static_cast<const char*>(fields[i].value);
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = text;
        else if (key == "MESSAGE") message = text;
    }
    const std::string target = "glib::" + std::string(domain);
    const log::Level level = level_of(flags);
    if (log::enabled(level, target)) log::emit(level, target, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_router() {
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace pelsar::shell
