// The orderly ways out of the program. Every road removes the running marker, ends the transfer
// channel, closes the network links and ends the process with exit code 0, at most 4 s after the
// shutdown began.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace pelsar::app {

struct ShutdownHooks {
    std::function<void()> remove_running_marker;
    std::function<void()> close_all_links;
    // Asks the shell's event loop to end; its Exit event then reaches on_loop_exit.
    std::function<void()> exit_event_loop;
    // Ends the transfer side channel as a stream stop does, so a download cut short by the quit
    // leaves no staging file behind.
    std::function<void()> end_transfers;
    // Retires what the set-up made (the show listener, the tray's quit watch, the presenter)
    // before the process ends on the loop's exit.
    std::function<void()> retire_parts;
};

// Made by the start-up with the hooks and handed to the commands, the tray and the window
// events as the shell's managed state. Its two threads start with the shutdown: `pelsar-shutdown`
// runs the hooks, `shutdown-watch` ends the process when the time limit passes first. Retiring
// it joins both (a stuck hook is waited for; the process normally ends on the loop's exit
// before that).
class Shutdown {
  public:
    explicit Shutdown(ShutdownHooks hooks,
                      std::chrono::milliseconds time_limit = std::chrono::seconds(4));
    ~Shutdown();
    Shutdown(const Shutdown&) = delete;
    Shutdown& operator=(const Shutdown&) = delete;

    // Body of `app_exit`.
    void quit_on_ui_request();

    // Once per object; returns at once, the work runs on the shutdown's threads.
    void begin();

    // The run-event callback's Exit case: clean up again and end the process.
    [[noreturn]] void on_loop_exit();

    // Stops every network link through the hook; harmless when there is none.
    void close_all_links();

  private:
    void run_hooks(std::chrono::steady_clock::time_point start);
    void watch(std::chrono::steady_clock::time_point deadline);
    void retire();

    const ShutdownHooks hooks_;
    const std::chrono::milliseconds time_limit_;
    std::atomic<bool> begun_{false};
    std::mutex mutex_;
    std::condition_variable retiring_cv_;
    bool retired_ = false;   // no thread starts any more
    bool retiring_ = false;  // the watchdog stands down
    std::thread worker_;
    std::thread watchdog_;
};

[[noreturn]] void terminate_process(int code);

}  // namespace pelsar::app
