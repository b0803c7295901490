// Handing several UDP datagrams to the kernel in one system call.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelsar::link {

struct SendBatchResult {
    std::size_t packets = 0;
    std::size_t bytes = 0;
    bool full = false;
};

// Sends datagrams laid back to back in `bytes` (their sizes in `sizes`) from `fd` to `to`
// (none on a connected socket), in as few system calls as the kernel allows: a run of equal
// sizes, perhaps ending with a shorter one, is one segmented send while `gso` holds, the rest
// one sendmmsg. A datagram the kernel refuses is dropped and counted in `errors`; the ones
// after it go on. Stops where the socket is full.
SendBatchResult send_batch(int fd, const sockaddr* to, socklen_t to_len,
                           std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes,
                           bool& gso, std::uint64_t& errors);

}  // namespace pelsar::link
