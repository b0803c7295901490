// The cross-process pieces of the single-instance rule: an exclusive lock on a file and a
// datagram socket that carries "show yourself" signals to the lock's owner. Both live in a
// private runtime folder: $XDG_RUNTIME_DIR/pelsar, else /tmp/pelsar-<uid>, owned by the user
// and mode 0700 (checked, never trusted).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <tl/expected.hpp>

namespace pelsar::platform {

// The private runtime folder, created when missing; the error is an errno value.
tl::expected<std::filesystem::path, int> instance_runtime_dir();

enum class LockResult { Acquired, HeldElsewhere };

// An exclusive lock held until the process ends (the kernel releases it when the process dies,
// crashed or not).
class InstanceLock {
  public:
    // Opens (creating) the lock file; the error is an errno value (EACCES when it belongs to
    // someone else).
    static tl::expected<InstanceLock, int> open(const std::filesystem::path& file);
    LockResult try_lock();
    // Tries until `timeout`; true once acquired.
    bool wait_lock(std::chrono::milliseconds timeout);
    // Keeps the lock for the rest of the process.
    void hold_forever();

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// The receiving end of show signals: a bound UNIX datagram socket.
class ShowSignal {
  public:
    // Binds the socket at `path`, replacing a stale one (only the lock owner calls this).
    static tl::expected<std::shared_ptr<ShowSignal>, int> create(const std::filesystem::path& path);
    // Sends one signal to whoever listens at `path`; false when nobody does.
    static bool send(const std::filesystem::path& path);

    // Blocks until a signal arrives; signals already queued behind it are taken too, so a burst
    // counts as one. False when the socket failed or was closed.
    bool wait();
    // Makes a blocked or later wait() return false.
    void close();

    ~ShowSignal();
    explicit ShowSignal(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  private:
    int fd_;
    std::filesystem::path path_;
};

}  // namespace pelsar::platform
