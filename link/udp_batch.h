// Handing several UDP datagrams to the kernel in one system call.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Takes the datagrams waiting on a socket several at once (one recvmmsg), into buffers it keeps
// for the next call.
class ReceiveBatch {
  public:
    explicit ReceiveBatch(std::size_t slots);
    // Receives what `fd` holds, up to one per slot; answers how many came (0 on an error or
    // when there was none). Fewer than `slots()` means the socket was empty.
    std::size_t receive(int fd);
    std::size_t slots() const { return headers_.size(); }
    std::span<const std::uint8_t> data(std::size_t i) const;
    const sockaddr* from(std::size_t i) const;
    socklen_t from_len(std::size_t i) const { return headers_[i].msg_hdr.msg_namelen; }
    // With receive offload on the socket, the kernel may join several datagrams of one sender:
    // each is `segment(i)` bytes but the last. Without, the datagram's own size.
    std::size_t segment(std::size_t i) const;

  private:
    static constexpr std::size_t kSlot = 65535;
    static constexpr std::size_t kControl = 64;
    std::vector<std::uint8_t> bytes_;
    std::vector<sockaddr_storage> names_;
    std::vector<iovec> iovs_;
    std::vector<mmsghdr> headers_;
    std::vector<std::uint8_t> control_;
};

}  // namespace pelsar::link
