// The fatal-error path. A panic runs the installed hook chain on the failing thread (the logging
// set-up puts the panic into the log) and then ends the process with exit code 101. Nothing
// unwinds: callers never see a panic return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace pelsar {

inline constexpr int kPanicExitCode = 101;

// Where a panic was raised. clang 14 (used for fuzzing) lacks std::source_location, so the
// compiler's own builtins stand in for it there.
struct SourceLocation {
#if defined(__cpp_lib_source_location)
    static constexpr SourceLocation current(
        std::source_location where = std::source_location::current()) noexcept {
        return SourceLocation{where.file_name(), where.line(), where.column()};
    }
#else
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            unsigned line = __builtin_LINE(),
                                            unsigned column = __builtin_COLUMN()) noexcept {
        return SourceLocation{file, line, column};
    }
#endif
    const char* file;
    unsigned line;
    unsigned column;
};

struct PanicLocation {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct PanicInfo {
    std::optional<std::string> payload;  // none for a payload that is not text
    PanicLocation location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook that runs on a panic. The default one prints
// "thread '<name>' panicked at <file>:<line>:<column>:" and the payload to standard error.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

[[noreturn]] void panic(std::string message, SourceLocation where = SourceLocation::current());

// A panic whose payload is not text.
[[noreturn]] void panic_without_text(SourceLocation where = SourceLocation::current());

// True on a thread that is running the panic hooks.
bool panicking();

// Routes uncaught C++ exceptions (std::terminate) into the panic path.
void install_terminate_handler();

}  // namespace pelsar
