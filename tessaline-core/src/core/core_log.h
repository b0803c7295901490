// The core's printf-style log: every line goes to the log slot of the running connection's
// listener table (or of the table installed by a test); nothing is written when there is none.
#pragma once

namespace tessaline::core {

using LogFunction = void (*)(const char* format, ...);

void core_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set by the connection start from the listener table; null silences the core.
void set_log_function(LogFunction function);
LogFunction log_function();

}  // namespace tessaline::core
