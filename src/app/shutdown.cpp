/*
 * Ends the process in a fixed order, on request or once the event loop has exited. begin() starts
 * a worker for the hooks and a watchdog for the time limit; the worker's last hook asks the loop
 * to exit, and on_loop_exit() then repeats the cleanup, joins both threads and leaves. mutex_
 * guards the thread handles and the two retire flags.
 */
#include "app/shutdown.h"

#include <unistd.h>

#include "base/log.h"
#include "base/panic.h"
#include "base/thread.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";

void call(const std::function<void()>& f) {
    if (f) f();
}

}  // namespace

Shutdown::Shutdown(ShutdownHooks hooks, std::chrono::milliseconds time_limit)
    : hooks_(std::move(hooks)), time_limit_(time_limit) {}

Shutdown::~Shutdown() {
    retire();
}

void Shutdown::quit_on_ui_request() {
    log::info(kTarget, "uygulama kapatılıyor (arayüz isteği)");
    begin();
}

void Shutdown::begin() {
    // Later or concurrent calls stop here, so at most one worker and one watchdog are ever
    // started.
    if (begun_.exchange(true)) return;
    const auto start = std::chrono::steady_clock::now();
    call(hooks_.remove_running_marker);
    std::lock_guard lock(mutex_);
    // After retire() nobody would join new threads, so none are started.
    if (retired_) return;
    try {
        worker_ = start_named_thread("pelsar-shutdown", [this, start] { run_hooks(start); });
        // The limit counts from the call to begin(), so time spent removing the marker uses it up
        // too.
        watchdog_ = start_named_thread("shutdown-watch",
                                       [this, deadline = start + time_limit_] { watch(deadline); });
    } catch (const std::system_error& e) {
        panic(std::string("kapanış iş parçacığı başlatılamadı: ") + e.what());
    }
}

void Shutdown::run_hooks(std::chrono::steady_clock::time_point start) {
    call(hooks_.end_transfers);
    call(hooks_.close_all_links);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    log::emit(log::Level::Info, kTarget, "kapanış hazır", {log::field("ms", ms)});
    call(hooks_.exit_event_loop);
}

void Shutdown::watch(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (retiring_cv_.wait_until(lock, deadline, [this] { return retiring_; })) return;
    log::warn(kTarget, "kapanış süre sınırını aştı; süreç zorla kapatılıyor");
    terminate_process(0);
}

void Shutdown::retire() {
    std::unique_lock lock(mutex_);
    retired_ = true;
    // The hooks finish first, the time limit still armed: a stuck hook ends the process there.
    std::thread worker = std::move(worker_);
    // The watchdog needs mutex_ to wake at its deadline, so the lock cannot be held while joining
    // the worker.
    lock.unlock();
    if (worker.joinable()) worker.join();
    lock.lock();
    retiring_ = true;
    std::thread watchdog = std::move(watchdog_);
    lock.unlock();
    retiring_cv_.notify_all();
    if (watchdog.joinable()) watchdog.join();
}

void Shutdown::on_loop_exit() {
    call(hooks_.remove_running_marker);
    call(hooks_.end_transfers);
    call(hooks_.close_all_links);
    call(hooks_.retire_parts);
    retire();
    terminate_process(0);
}

void Shutdown::close_all_links() {
    call(hooks_.close_all_links);
}

// _exit skips static destructors, atexit handlers and stdio flushing.
void terminate_process(int code) {
    ::_exit(code);
}

}  // namespace pelsar::app
