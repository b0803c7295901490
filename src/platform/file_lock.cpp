/*
 * Wraps flock on an owned descriptor: open or open_folder supplies it, then try_lock, wait_lock or
 * lock takes the lock. The lock belongs to that one open, so two FileLocks on the same file
 * exclude each other even within one process.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

namespace pelsar::platform {

tl::expected<FileLock, int> FileLock::open(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected(errno);
    return FileLock(fd);
}

tl::expected<FileLock, int> FileLock::open_folder(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(errno);
    return FileLock(fd);
}

LockResult FileLock::try_lock() {
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        // Only an interrupted call is repeated; every other error reads as HeldElsewhere, not just
        // a lock someone holds.
        if (errno != EINTR) return LockResult::HeldElsewhere;
    }
    return LockResult::Acquired;
}

bool FileLock::wait_lock(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (try_lock() == LockResult::Acquired) return true;
        // Checked after the try, so a zero timeout still tries once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool FileLock::lock() {
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The descriptor is given up unclosed, since closing it would drop the lock.
void FileLock::hold_forever() {
    fd_.release();
}

}  // namespace pelsar::platform
