// A socket address (IPv4 or IPv6 and a port) as the link passes it between the ICE agent, the
// STUN codec and the sockets.
#pragma once

#include <sys/socket.h>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelsar::link {

struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes

    static std::optional<IpAddress> parse(std::string_view text);
    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    std::string to_string() const;
    bool is_loopback() const;
    friend bool operator==(const IpAddress&, const IpAddress&) = default;
    friend auto operator<=>(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;

    // "ip:port" with IPv6 in brackets.
    std::string to_string() const;
    // The same form back; none for anything else.
    static std::optional<SocketAddress> parse(std::string_view text);
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len);
    socklen_t to_sockaddr(sockaddr_storage& out) const;
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
    friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace pelsar::link
