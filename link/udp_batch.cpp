/*
 * Moves UDP datagrams in bulk between flat buffers and a socket, in both directions. Sending walks
 * the size list from the front: a turn sends a segmented run or a plain batch and moves the packet
 * and byte counts on together, until the list ends or the socket is full. Receiving fills fixed
 * slots, and the accessors read what the last receive left there, so their results hold only until
 * the next one.
 */
#include "link/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pelsar::link {
namespace {

constexpr std::size_t kBatchPackets = 32;

}  // namespace

// `bytes` must hold at least the sum of `sizes`, which is not checked. When the result says full,
// its counts tell where a caller can resume; dropped datagrams count as passed too.
SendBatchResult send_batch(int fd, const sockaddr* to, socklen_t to_len,
                           std::span<const std::uint8_t> bytes, std::span<const std::size_t> sizes,
                           bool& gso, std::uint64_t& errors) {
    SendBatchResult done;
    while (done.packets < sizes.size()) {
        const std::uint8_t* at = bytes.data() + done.bytes;
        const std::size_t segment = sizes[done.packets];
        // Sizes 1200, 1200, 700, 1200 give a run of three with 3100 bytes: the 700 ends it, and
        // the last 1200 waits for the next turn.
        std::size_t run = 1, run_bytes = segment;
        // An empty datagram has no segment of its own: it goes alone.
        while (gso && segment > 0 && done.packets + run < sizes.size() && run < 64 &&
               run_bytes + sizes[done.packets + run] <= 65000 && sizes[done.packets + run] > 0 &&
               sizes[done.packets + run] <= segment) {
            run_bytes += sizes[done.packets + run];
            ++run;
            // The kernel cuts the buffer every `segment` bytes, so only the last piece may be
            // shorter.
            if (sizes[done.packets + run - 1] < segment) break;
        }
        if (gso && run > 1) {
            iovec iov{const_cast<std::uint8_t*>(at), run_bytes};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
            msghdr msg{};
            msg.msg_name = const_cast<sockaddr*>(to);
            msg.msg_namelen = to ? to_len : 0;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // A run of two or more has passed the 65000 check, so its segment size fits in 16
            // bits.
            const auto seg = static_cast<std::uint16_t>(segment);
            std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
            if (::sendmsg(fd, &msg, 0) >= 0) {
                done.packets += run;
                done.bytes += run_bytes;
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                done.full = true;
                return done;
            }
            // Nothing is advanced here, so the same datagrams go out through sendmmsg on the next
            // turn.
            if (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == ENOPROTOOPT ||
                errno == EOPNOTSUPP) {
                gso = false;  // no offload on this path: one message per datagram from now on
                continue;
            }
            errors += run;
            done.packets += run;
            done.bytes += run_bytes;
            continue;
        }
        std::array<mmsghdr, kBatchPackets> msgs{};
        std::array<iovec, kBatchPackets> iovs{};
        const std::size_t count = std::min(kBatchPackets, sizes.size() - done.packets);
        std::size_t offset = done.bytes;
        for (std::size_t i = 0; i < count; ++i) {
            iovs[i] =
                iovec{const_cast<std::uint8_t*>(bytes.data() + offset), sizes[done.packets + i]};
            offset += sizes[done.packets + i];
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
            msgs[i].msg_hdr.msg_namelen = to ? to_len : 0;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            done.full = true;
            return done;
        }
        // sendmmsg fails outright only when its first datagram fails, so just that one is skipped.
        // If it sends 5 of 32, the next turn starts at the sixth.
        const std::size_t moved = sent <= 0 ? 1 : static_cast<std::size_t>(sent);
        if (sent <= 0) ++errors;
        // The sizes are looked up from the old packet count, so the bytes are added before it
        // moves.
        for (std::size_t i = 0; i < moved; ++i) done.bytes += sizes[done.packets + i];
        done.packets += moved;
    }
    return done;
}

ReceiveBatch::ReceiveBatch(std::size_t slots)
    : bytes_(slots * kSlot),
      names_(slots),
      iovs_(slots),
      headers_(slots),
      control_(slots * kControl) {}

std::size_t ReceiveBatch::receive(int fd) {
    // The kernel overwrites the name length, control length and flags with what it received, so
    // each header is set afresh; a stale length could truncate the next address.
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        iovs_[i] = iovec{bytes_.data() + i * kSlot, kSlot};
        msghdr& m = headers_[i].msg_hdr;
        m.msg_name = &names_[i];
        m.msg_namelen = sizeof names_[i];
        m.msg_iov = &iovs_[i];
        m.msg_iovlen = 1;
        m.msg_control = control_.data() + i * kControl;
        m.msg_controllen = kControl;
        m.msg_flags = 0;
        headers_[i].msg_len = 0;
    }
    const int n = ::recvmmsg(fd, headers_.data(), static_cast<unsigned>(headers_.size()),
                             MSG_DONTWAIT, nullptr);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::span<const std::uint8_t> ReceiveBatch::data(std::size_t i) const {
    return std::span(bytes_.data() + i * kSlot, headers_[i].msg_len);
}

const sockaddr* ReceiveBatch::from(std::size_t i) const {
    return reinterpret_cast<const sockaddr*>(&names_[i]);
}

std::size_t ReceiveBatch::segment(std::size_t i) const {
    const msghdr& m = headers_[i].msg_hdr;
    std::size_t segment = headers_[i].msg_len;
    // The kernel reports the joined size in a control message: 3100 bytes with size 1200 are
    // datagrams of 1200, 1200 and 700.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
    }
    return segment;
}

}  // namespace pelsar::link
