// An exclusive advisory lock (flock) on a file or a folder, held until the object goes (or, on
// request, until the process ends; the kernel drops it when the process dies, crashed or not).
#pragma once

#include <chrono>
#include <filesystem>
#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace pelsar::platform {

enum class LockResult { Acquired, HeldElsewhere };

class FileLock {
  public:
    // Opens (creating, 0600) the lock file; the error is an errno value (EACCES when it
    // belongs to someone else).
    static tl::expected<FileLock, int> open(const std::filesystem::path& file);
    // Opens an existing folder to lock it as a whole.
    static tl::expected<FileLock, int> open_folder(const std::filesystem::path& dir);

    LockResult try_lock();
    // Tries until `timeout`; true once acquired.
    bool wait_lock(std::chrono::milliseconds timeout);
    // Waits as long as it takes; false only when the file system refuses locks.
    bool lock();
    // Keeps the lock for the rest of the process.
    void hold_forever();

    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    UniqueFd fd_;  // closing drops the lock
};

}  // namespace pelsar::platform
