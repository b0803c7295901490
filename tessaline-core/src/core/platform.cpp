#include "core/platform.h"

#include <enet/enet.h>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/thread.h"
#include "core/core_log.h"
#include "core/sockets.h"

namespace tessaline::core {

int spawn_named_thread(const char* name, ThreadFunction function, void* context,
                       PlatformThread& thread) {
    thread.interrupted.store(false);
    try {
        std::string thread_name(name);
        thread.handle = std::thread([thread_name, function, context] {
            pelsar::set_current_thread_name(thread_name);
            function(context);
        });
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
        thread.handle.detach();
        return;
    }
    thread.handle.join();
}

void close_thread(PlatformThread& thread) {
    if (thread.handle.joinable()) thread.handle.detach();
}

void interruptible_sleep(const PlatformThread& thread, std::uint32_t milliseconds) {
    while (milliseconds > 0 && !is_thread_interrupted(thread)) {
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
    cond_.wait(lock, [this] { return signalled_; });
}

bool Event::is_set() {
    std::lock_guard lock(mutex_);
    return signalled_;
}

void CondVar::wait(Mutex& mutex) {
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
