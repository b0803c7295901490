/*
 * Builds threads, waits and clocks on the standard library, and start-up on ENet and the network
 * tuning. A started thread shares an ended flag with its slot; when the slot lets go, handle and
 * flag move together to a process-wide list. The next thread start joins the entries whose flag is
 * set, and process exit joins the rest. Interruption is a flag that the sleep here polls, so it
 * never cuts a wait on an event or condition variable short.
 */
#include "core/platform.h"

#include <enet/enet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/thread.h"
#include "core/core_log.h"
#include "core/sockets.h"

namespace tessaline::core {
namespace {

// Threads whose slot let go of them while they ran: one that joined itself, or one closed. The
// core's threads have no owner above their slot, so this list is the process's one owner of
// those, and joins each of them: once ended, or at exit.
class ClosedThreads {
  public:
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> ended) {
        std::lock_guard lock(mutex_);
        // Registered with the first entry, under the lock; if registration fails, the next add
        // tries again.
        if (!exit_hook_) exit_hook_ = std::atexit(join_closed_threads) == 0;
        threads_.push_back({std::move(thread), std::move(ended)});
    }

    void join_ended() {
        join_if([](const Closed& c) { return c.ended->load(); });
    }
    void join_all() {
        join_if([](const Closed&) { return true; });
    }

  private:
    struct Closed {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    template <typename Pick>
    void join_if(Pick pick) {
        std::vector<Closed> picked;
        {
            std::lock_guard lock(mutex_);
            const auto self = std::this_thread::get_id();
            for (auto it = threads_.begin(); it != threads_.end();) {
                // A thread cannot join itself, so its own entry stays in the list for a later
                // caller.
                if (it->thread.get_id() != self && pick(*it)) {
                    picked.push_back(std::move(*it));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Joined after the lock is dropped: a thread being waited for may itself call add, which
        // would otherwise deadlock.
        for (Closed& c : picked) c.thread.join();
    }

    std::mutex mutex_;
    std::vector<Closed> threads_;
    bool exit_hook_ = false;
};

ClosedThreads& closed_threads() {
    // Never destroyed: the exit hook may run after static destructors have begun.
    static auto* threads = new ClosedThreads();
    return *threads;
}

void close_handle(PlatformThread& thread) {
    // A slot without a flag gets one that stays false, so join_ended passes it over and only
    // join_all waits for it.
    auto ended = thread.ended ? thread.ended : std::make_shared<std::atomic<bool>>(false);
    closed_threads().add(std::move(thread.handle), std::move(ended));
}

}  // namespace

int spawn_named_thread(const char* name, ThreadFunction function, void* context,
                       PlatformThread& thread) {
    closed_threads().join_ended();
    thread.interrupted.store(false);
    try {
        std::string thread_name(name);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        // The slot must hold no joinable handle here, since assigning over one terminates the
        // process. Name and flag are captured by value, so neither depends on the caller's text or
        // on the slot staying alive.
        thread.handle = std::thread([thread_name, function, context, ended] {
            pelsar::set_current_thread_name(thread_name);
            function(context);
            ended->store(true);
        });
        thread.ended = std::move(ended);
    } catch (const std::exception&) {
        return -1;
    }
    return 0;
}

void interrupt_thread(PlatformThread& thread) {
    thread.interrupted.store(true);
}

bool is_thread_interrupted(const PlatformThread& thread) {
    return thread.interrupted.load();
}

void join_thread(PlatformThread& thread) {
    if (!thread.handle.joinable()) return;
    if (thread.handle.get_id() == std::this_thread::get_id()) {
        close_handle(thread);
        return;
    }
    thread.handle.join();
}

void close_thread(PlatformThread& thread) {
    if (thread.handle.joinable()) close_handle(thread);
}

void join_closed_threads() {
    closed_threads().join_all();
}

void interruptible_sleep(const PlatformThread& thread, std::uint32_t milliseconds) {
    while (milliseconds > 0 && !is_thread_interrupted(thread)) {
        // A sleep of 120 ms runs as 50, 50 and 20, with the flag checked before each slice.
        const std::uint32_t slice = milliseconds < 50 ? milliseconds : 50;
        platform_sleep(slice);
        milliseconds -= slice;
    }
}

void platform_sleep(std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Event::set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    cond_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

void Event::wait() {
    std::unique_lock lock(mutex_);
    // The predicate absorbs spurious wake-ups and returns at once when the event is already set.
    cond_.wait(lock, [this] { return signalled_; });
}

bool Event::is_set() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

void CondVar::wait(Mutex& mutex) {
    // Adopts the lock the caller already holds; release() then gives it back still locked, where
    // the destructor would unlock it. Wake-ups can be spurious, so the caller rechecks its
    // condition.
    std::unique_lock lock(mutex, std::adopt_lock);
    cond_.wait(lock);
    lock.release();
}

namespace {
std::chrono::steady_clock::time_point clock_origin() {
    static const auto origin = std::chrono::steady_clock::now();
    return origin;
}
}  // namespace

std::uint64_t micros_now() {
    // The origin is read before the current time, so the first difference cannot be negative and
    // wrap in the unsigned result.
    const auto origin = clock_origin();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - origin)
                                          .count());
}

std::uint64_t millis_now() {
    return micros_now() / 1000;
}

bool bounded_copy(char* destination, std::size_t capacity, const char* source) {
    if (capacity == 0) return false;
    const std::size_t length = std::strlen(source);
    // The terminator counts: a capacity of 4 takes "abc" but refuses "abcd".
    if (length + 1 > capacity) {
        destination[0] = '\0';
        return false;
    }
    std::memcpy(destination, source, length + 1);
    return true;
}

int platform_init() {
    (void)clock_origin();
    if (enet_initialize() != 0) return -1;
    network_tuning_start();
    return 0;
}

void platform_cleanup() {
    network_tuning_stop();
    enet_deinitialize();
}

}  // namespace tessaline::core
