#include "core/core_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace tessaline::core {
namespace {
std::atomic<LogFunction> g_log{nullptr};
}

void set_log_function(LogFunction function) {
    g_log.store(function);
}
LogFunction log_function() {
    return g_log.load();
}

void core_log(const char* format, ...) {
    const LogFunction function = g_log.load();
    if (function == nullptr) return;
    // The slot takes a variadic list, so the message is formatted here and passed as one text.
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    function("%s", line);
}

}  // namespace tessaline::core
