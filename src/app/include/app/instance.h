// One instance per user session: a second start asks the running one to bring its main window
// forward and quits; an instance that is still shutting down is given 8 s to finish.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <variant>

#include "base/thread.h"
#include "platform/instance_lock.h"

namespace pelsar::app {

struct Owner {};
struct OwnerWithShowEvent {
    std::shared_ptr<platform::ShowSignal> signal;
};
struct AlreadyRunning {};
struct NoLock {};
using SingleInstance = std::variant<Owner, OwnerWithShowEvent, AlreadyRunning, NoLock>;

SingleInstance acquire_single_instance();

// The show signal of the owning instance in the runtime folder `dir`; none when it cannot be set
// up (logged).
std::shared_ptr<platform::ShowSignal> create_show_signal(const std::filesystem::path& dir);

// Runs `show` once per signal (a burst counts once) on its thread `show-listener`, until the
// signal fails or the listener is destroyed; the destructor joins the thread.
class ShowSignalListener {
  public:
    ShowSignalListener(std::shared_ptr<platform::ShowSignal> signal, std::function<void()> show);
    ~ShowSignalListener();
    ShowSignalListener(const ShowSignalListener&) = delete;
    ShowSignalListener& operator=(const ShowSignalListener&) = delete;

  private:
    std::shared_ptr<platform::ShowSignal> signal_;
    std::thread thread_;
};

}  // namespace pelsar::app
