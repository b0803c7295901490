/*
 * Ends the process on a fatal error. panic(), panic_without_text() and the terminate handler each
 * build a PanicInfo and hand it to run_panic(), which calls one hook and exits without running
 * destructors or atexit handlers. A mutex guards the stored hook, and a per-thread flag catches a
 * panic raised by the hook itself.
 */
#include "base/panic.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

#include "base/thread.h"

namespace pelsar {
namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty means the default hook
thread_local bool t_panicking = false;

void write_stderr(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        // write() may take only part of the text, so the loop sends the rest; on an error it gives
        // up, as there is nowhere left to report it.
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void default_hook(const PanicInfo& info) {
    write_stderr("thread '" + current_thread_name() + "' panicked at " + info.location.file + ":" +
                 std::to_string(info.location.line) + ":" + std::to_string(info.location.column) +
                 ":\n" + info.payload.value_or("Box<dyn Any>") + "\n");
}

[[noreturn]] void run_panic(PanicInfo info) {
    if (t_panicking) {
        // A hook failed while handling a panic: there is nothing safe left to run.
        write_stderr("panic while panicking; aborting\n");
        std::_Exit(kPanicExitCode);
    }
    // Not reset anywhere, because the process ends below.
    t_panicking = true;
    PanicHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        // Copied so that the hook runs without the lock; a hook that calls take_panic_hook() or
        // set_panic_hook() would otherwise deadlock.
        hook = g_hook;
    }
    if (hook) {
        hook(info);
    } else {
        default_hook(info);
    }
    std::_Exit(kPanicExitCode);
}

PanicLocation location_of(const SourceLocation& where) {
    return PanicLocation{where.file, where.line, where.column};
}

}  // namespace

PanicHook take_panic_hook() {
    std::lock_guard lock(g_hook_mutex);
    // An empty slot is answered with default_hook, so the caller gets something it can call and
    // can chain its own hook in front.
    PanicHook previous = g_hook ? std::move(g_hook) : PanicHook(default_hook);
    // A moved-from std::function has unspecified content, so the slot is emptied explicitly.
    g_hook = nullptr;
    return previous;
}

void set_panic_hook(PanicHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void panic(std::string message, SourceLocation where) {
    run_panic(PanicInfo{std::move(message), location_of(where)});
}

void panic_without_text(SourceLocation where) {
    run_panic(PanicInfo{std::nullopt, location_of(where)});
}

bool panicking() {
    return t_panicking;
}

void install_terminate_handler() {
    std::set_terminate([] {
        std::optional<std::string> text;
        // Null when std::terminate() was called with no exception in flight; the payload then
        // stays empty, as it does for exceptions not derived from std::exception.
        if (auto current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
            }
        }
        run_panic(PanicInfo{std::move(text), PanicLocation{"<uncaught exception>", 0, 0}});
    });
}

}  // namespace pelsar
