// The orderly ways out of the program. Every road removes the running marker, ends the transfer
// channel, closes the network links and ends the process with exit code 0, at most 4 s after the
// shutdown began.
#pragma once

#include <functional>

namespace pelsar::app {

struct ShutdownHooks {
    std::function<void()> remove_running_marker;
    std::function<void()> close_all_links;
    // Asks the shell's event loop to end; its Exit event then reaches on_loop_exit.
    std::function<void()> exit_event_loop;
    // Ends the transfer side channel as a stream stop does, so a download cut short by the quit
    // leaves no staging file behind.
    std::function<void()> end_transfers;
};

// Set once by the start-up before the event loop runs.
void set_shutdown_hooks(ShutdownHooks hooks);

// Body of `app_exit`.
void quit_on_ui_request();

// Once per process; returns at once, the work runs on a worker and a 4 s watchdog.
void begin_shutdown();

// The run-event callback's Exit case: clean up again and end the process.
[[noreturn]] void on_loop_exit();

[[noreturn]] void terminate_process(int code);

// Stops every network link through the registered hook; harmless when there is none.
void close_all_links();

}  // namespace pelsar::app
