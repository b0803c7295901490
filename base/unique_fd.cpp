#include "base/unique_fd.h"

#include <unistd.h>

namespace pelsar {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    // Retrying close after EINTR could close a descriptor another thread has just been given.
    if (old >= 0 && old != fd) ::close(old);
}

}  // namespace pelsar
