#include "app/shutdown.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/panic.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib";
constexpr auto kTimeLimit = std::chrono::seconds(4);

std::atomic<bool> g_shutting_down{false};
std::mutex g_hooks_mutex;
ShutdownHooks g_hooks;

ShutdownHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

void call(const std::function<void()>& f) {
    if (f) f();
}

void start_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        panic(std::string("kapanış iş parçacığı başlatılamadı: ") + e.what());
    }
}

}  // namespace

void set_shutdown_hooks(ShutdownHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

void quit_on_ui_request() {
    log::info(kTarget, "uygulama kapatılıyor (arayüz isteği)");
    begin_shutdown();
}

void begin_shutdown() {
    if (g_shutting_down.exchange(true)) return;
    const auto start = std::chrono::steady_clock::now();
    const ShutdownHooks h = hooks();
    call(h.remove_running_marker);
    start_detached([h, start] {
        call(h.end_transfers);
        call(h.close_all_links);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        log::emit(log::Level::Info, kTarget, "kapanış hazır", {log::field("ms", ms)});
        call(h.exit_event_loop);
    });
    start_detached([] {
        std::this_thread::sleep_for(kTimeLimit);
        log::warn(kTarget, "kapanış süre sınırını aştı; süreç zorla kapatılıyor");
        terminate_process(0);
    });
}

void on_loop_exit() {
    const ShutdownHooks h = hooks();
    call(h.remove_running_marker);
    call(h.end_transfers);
    call(h.close_all_links);
    terminate_process(0);
}

void terminate_process(int code) {
    ::_exit(code);
}

void close_all_links() {
    call(hooks().close_all_links);
}

}  // namespace pelsar::app
