/*
 * Makes sure one process at a time owns the application, using a file lock in the runtime folder,
 * and lets a later process ask the owner to show its window. A process that misses the lock sends
 * the show signal, waits for a closing holder, and then either takes over or reports
 * AlreadyRunning. A process that gets the lock keeps it and creates the signal, on which
 * ShowSignalListener waits in its own thread.
 */
#include "app/instance.h"

#include <cerrno>

#include "base/log.h"
#include "base/panic.h"

namespace pelsar::app {
namespace {

constexpr std::string_view kTarget = "pelsar_desktop_lib::instance";
constexpr auto kShutdownWait = std::chrono::milliseconds(8000);

std::filesystem::path show_path(const std::filesystem::path& dir) {
    return dir / "show.sock";
}

// The show signal lives beside the lock, in the same runtime folder.
SingleInstance become_owner(platform::InstanceLock lock, const std::filesystem::path& dir) {
    lock.hold_forever();
    // A failed signal does not give up the lock: the process still runs as a plain Owner that
    // cannot be called forward.
    if (auto signal = create_show_signal(dir)) return OwnerWithShowEvent{std::move(signal)};
    return Owner{};
}

}  // namespace

SingleInstance acquire_single_instance() {
    auto dir = platform::instance_runtime_dir();
    if (!dir) {
        log::emit(log::Level::Warn, kTarget, "tek örnek kilidi kurulamadı",
                  {log::field("error", dir.error())});
        return NoLock{};
    }
    auto lock = platform::InstanceLock::open(*dir / "instance.lock");
    if (!lock) {
        // A lock file that may not be opened counts as held by another instance, so this process
        // signals and steps aside. Other open errors let it run without a lock.
        if (lock.error() == EACCES || lock.error() == EPERM) {
            platform::ShowSignal::send(show_path(*dir));
            return AlreadyRunning{};
        }
        log::emit(log::Level::Warn, kTarget, "tek örnek kilidi kurulamadı",
                  {log::field("error", lock.error())});
        return NoLock{};
    }
    if (lock->try_lock() == platform::LockResult::Acquired)
        return become_owner(std::move(*lock), *dir);

    // Someone holds it: ask them to come forward, then give a closing instance time to end.
    platform::ShowSignal::send(show_path(*dir));
    if (lock->wait_lock(kShutdownWait)) {
        log::info(kTarget, "önceki örnek kapanıyordu; kilit devralındı");
        return become_owner(std::move(*lock), *dir);
    }
    return AlreadyRunning{};
}

std::shared_ptr<platform::ShowSignal> create_show_signal(const std::filesystem::path& dir) {
    auto signal = platform::ShowSignal::create(show_path(dir));
    if (!signal) {
        log::warn("pelsar_desktop_lib::instance::show_signal",
                  "pencereyi öne alma sinyali kurulamadı");
        return nullptr;
    }
    return *signal;
}

ShowSignalListener::ShowSignalListener(std::shared_ptr<platform::ShowSignal> signal,
                                       std::function<void()> show)
    : signal_(std::move(signal)) {
    try {
        thread_ = start_named_thread("show-listener", [signal = signal_, show = std::move(show)] {
            while (signal->wait()) {
                log::info(kTarget, "ikinci örnek engellendi; pencere öne alınıyor");
                show();
            }
        });
    } catch (const std::system_error& e) {
        panic(std::string("pencere öne alma dinleyicisi başlatılamadı: ") + e.what());
    }
}

ShowSignalListener::~ShowSignalListener() {
    // The thread leaves its loop only when wait() returns false, so close() has to come before
    // join(), or the join would block.
    signal_->close();
    if (thread_.joinable()) thread_.join();
}

}  // namespace pelsar::app
