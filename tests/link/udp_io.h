// Sending and receiving one datagram on a test's own UDP socket.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "link/address.h"
#include "link/prepare.h"

namespace pelsar::link::testing {

// A blocking UDP socket of the test's own, bound at `at`, with room for a burst.
inline UdpSocket udp_socket(const SocketAddress& at) {
    UdpSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_storage ss;
    const socklen_t len = at.to_sockaddr(ss);
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << at.to_string();
    const int room = 4 * 1024 * 1024;
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return s;
}

inline void send_datagram(int fd, std::span<const std::uint8_t> bytes, const SocketAddress& to) {
    sockaddr_storage ss;
    const socklen_t len = to.to_sockaddr(ss);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// Waits up to `wait_ms` for one datagram.
inline std::optional<std::pair<std::vector<std::uint8_t>, SocketAddress>> receive_datagram(
    int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
    std::vector<std::uint8_t> buf(65535);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    auto source = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&from), len);
    if (!source) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buf), *source};
}

}  // namespace pelsar::link::testing
