/*
 * Fills a buffer from getrandom, repeating because one call may deliver only part; an empty span
 * succeeds without a call.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <cerrno>

namespace pelsar::platform {

bool fill_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace pelsar::platform
