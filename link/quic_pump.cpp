#include "link/quic_pump.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>

#include "link/engine.h"
#include "link/poller.h"

namespace pelsar::link {
namespace {

// Packets of one loop turn go to the kernel together: up to this many in one send.
constexpr std::size_t kBatchPackets = 32;
// Messages taken from the link socket in one receive, each up to 64 KiB with receive offload.
constexpr std::size_t kReceiveSlots = 8;

}  // namespace

QuicPump::QuicPump(int socket, const EngineOptions& options)
    : socket_(socket), options_(options), tx_buffer_(65535), rx_(kReceiveSlots) {
    const int one = 1;
    gro_ = ::setsockopt(socket_, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

bool QuicPump::send_one(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    return ::sendto(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss),
                    len) >= 0;
}

SendBatchResult QuicPump::send_packets(std::span<const std::uint8_t> bytes,
                                       std::span<const std::size_t> sizes,
                                       const SocketAddress& to) {
    if (options_.socket_full && options_.socket_full->load()) return SendBatchResult{0, 0, true};
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    return send_batch(socket_, reinterpret_cast<sockaddr*>(&ss), len, bytes, sizes, gso_,
                      send_errors);
}

void QuicPump::writable() {
    if (!parked_) return;
    Batch b = std::move(*parked_);
    parked_.reset();
    const auto r = send_packets(b.bytes, b.sizes, b.to);
    if (!r.full) return;
    b.bytes.erase(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(r.bytes));
    b.sizes.erase(b.sizes.begin(), b.sizes.begin() + static_cast<std::ptrdiff_t>(r.packets));
    parked_ = std::move(b);
}

void QuicPump::output(QuicConnection& connection, Instant now) {
    // The connection still writes one datagram per request; the packets of a turn are handed
    // to the kernel together. What a full socket leaves unsent waits as the one parked batch.
    std::size_t used = 0;
    tx_sizes_.clear();
    const auto to = connection.remote();
    const std::size_t quantum = connection.send_quantum();
    while (!parked_) {
        const std::size_t n = connection.next_packet(std::span(tx_buffer_).subspan(used), now);
        if (n > 0) {
            tx_sizes_.push_back(n);
            used += n;
            if (tx_sizes_.size() < kBatchPackets && tx_buffer_.size() - used >= 2048 &&
                used + n <= quantum)
                continue;
        }
        if (!tx_sizes_.empty()) {
            const auto r = send_packets(std::span(tx_buffer_.data(), used), tx_sizes_, to);
            if (r.full) {
                ++send_blocked;
                Batch b;
                b.bytes.assign(tx_buffer_.begin() + static_cast<std::ptrdiff_t>(r.bytes),
                               tx_buffer_.begin() + static_cast<std::ptrdiff_t>(used));
                b.sizes.assign(tx_sizes_.begin() + static_cast<std::ptrdiff_t>(r.packets),
                               tx_sizes_.end());
                b.to = to;
                parked_ = std::move(b);
            }
            used = 0;
            tx_sizes_.clear();
        }
        if (n == 0) break;
    }
}

void QuicPump::receive(const Handler& handle) {
    for (;;) {
        const std::size_t count = rx_.receive(socket_);
        const Instant now = Clock::now();  // one reading for the batch the kernel handed over
        for (std::size_t i = 0; i < count && !options_.drop_all; ++i) {
            const auto from = SocketAddress::from_sockaddr(rx_.from(i), rx_.from_len(i));
            if (!from) continue;
            const auto bytes = rx_.data(i);
            // With receive offload one message holds several datagrams of the same sender.
            const std::size_t segment = gro_ ? rx_.segment(i) : bytes.size();
            if (bytes.empty() || segment == 0) {
                handle(bytes, *from, now);
                continue;
            }
            for (std::size_t at = 0; at < bytes.size(); at += segment)
                handle(bytes.subspan(at, std::min(segment, bytes.size() - at)), *from, now);
        }
        // A short batch means the socket had no more.
        if (count < rx_.slots()) return;
    }
}

}  // namespace pelsar::link
