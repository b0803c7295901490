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

#include "base/unique_fd.h"
#include "platform/file_lock.h"

namespace pelsar::platform {

// The private runtime folder, created when missing; the error is an errno value.
tl::expected<std::filesystem::path, int> instance_runtime_dir();

// The single-instance lock is a file lock on "instance.lock" in the runtime folder.
using InstanceLock = FileLock;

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

    explicit ShowSignal(UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

  private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

}  // namespace pelsar::platform
