// The core's reach into the operating system: named interruptible threads, locks, events,
// condition variables, sleeps, the two clocks, a bounded text copy, and the platform start-up and
// clean-up that the first connection stage runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tessaline::core {

using ThreadFunction = void (*)(void* context);

// One core thread. The interrupted flag is only a request that the thread's own loop polls; the
// owner joins (or closes) the thread before the object goes away.
struct PlatformThread {
    std::thread handle;
    std::atomic<bool> interrupted{false};
    // Set once the thread's function has returned.
    std::shared_ptr<std::atomic<bool>> ended;
};

// Clears the interrupted flag and starts `function(context)` on a thread named `name`.
// 0, or -1 when the thread could not be created.
int spawn_named_thread(const char* name, ThreadFunction function, void* context,
                       PlatformThread& thread);
void interrupt_thread(PlatformThread& thread);
bool is_thread_interrupted(const PlatformThread& thread);
// Waits for the thread to end. A thread never waits for itself: its handle is closed instead.
void join_thread(PlatformThread& thread);
// Lets the thread run on unobserved.
void close_thread(PlatformThread& thread);
// A closed thread still ends joined: those that have ended are joined whenever a thread starts,
// and this joins them all, waiting for those still running. It runs at process exit.
void join_closed_threads();
// Sleeps in slices of at most 50 ms until the time is spent or the thread is interrupted.
void interruptible_sleep(const PlatformThread& thread, std::uint32_t milliseconds);
void platform_sleep(std::uint32_t milliseconds);

using Mutex = std::mutex;

// Manual-reset event, clear at creation.
class Event {
  public:
    void set();
    void clear();
    void wait();
    bool is_set();

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool signalled_ = false;
};

class CondVar {
  public:
    void wake_one() { cond_.notify_one(); }
    void wake_all() { cond_.notify_all(); }
    // The caller holds `mutex`; it is released while waiting and held again on return.
    void wait(Mutex& mutex);

  private:
    std::condition_variable cond_;
};

// Both clocks count from the first clock reading of the process.
std::uint64_t micros_now();
std::uint64_t millis_now();

// Copies `source` with its terminator when it fits; otherwise leaves `destination` empty.
bool bounded_copy(char* destination, std::size_t capacity, const char* source);

int platform_init();
void platform_cleanup();

}  // namespace tessaline::core
