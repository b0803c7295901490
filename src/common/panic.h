// The fatal-error path. A panic runs the installed hook chain on the failing thread (the logging
// set-up puts the panic into the log) and then ends the process with exit code 101. Nothing
// unwinds: callers never see a panic return.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace pelsar {

inline constexpr int kPanicExitCode = 101;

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

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// A panic whose payload is not text.
[[noreturn]] void panic_without_text(std::source_location where = std::source_location::current());

// True on a thread that is running the panic hooks.
bool panicking();

// Routes uncaught C++ exceptions (std::terminate) into the panic path.
void install_terminate_handler();

}  // namespace pelsar
