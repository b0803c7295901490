/*
 * Converts IPv4 and IPv6 addresses, with or without a port, between text, the link's own value
 * types and the kernel's sockaddr structures. SocketAddress relies on IpAddress for the host part
 * and handles the port itself. Ports are held in host byte order and swapped at the sockaddr
 * boundary, while address bytes stay in network order throughout.
 */
#include "link/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>

namespace pelsar::link {

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    IpAddress ip;
    if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
    ip.v6 = true;
    if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
    return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    // The other twelve bytes stay zero, so the defaulted comparisons treat equal IPv4 addresses as
    // equal.
    IpAddress ip;
    ip.bytes[0] = a;
    ip.bytes[1] = b;
    ip.bytes[2] = c;
    ip.bytes[3] = d;
    return ip;
}

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

bool IpAddress::is_loopback() const {
    if (!v6) return bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one;
}

std::string SocketAddress::to_string() const {
    if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
    return ip.to_string() + ":" + std::to_string(port);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:80" close is 4, so the host is the 3 characters from index 1 and the port
        // starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto ip = IpAddress::parse(host);
    if (!ip || port.empty() || port.size() > 5) return std::nullopt;
    if (ip->v6 != (text.front() == '[')) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        // At most five digits get here, so value peaks at 99999 and cannot wrap before the range
        // check.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return SocketAddress{*ip, static_cast<std::uint16_t>(value)};
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) {
    SocketAddress out;
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        // Copying into a local of the right type avoids depending on the alignment of the caller's
        // buffer.
        sockaddr_in in;
        std::memcpy(&in, sa, sizeof in);
        std::memcpy(out.ip.bytes.data(), &in.sin_addr, 4);
        out.port = ntohs(in.sin_port);
        return out;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        out.ip.v6 = true;
        std::memcpy(out.ip.bytes.data(), &in6.sin6_addr, 16);
        out.port = ntohs(in6.sin6_port);
        return out;
    }
    return std::nullopt;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
    // Clears the fields not set below, such as the IPv6 flow information and scope id. The
    // returned length is that of the family's own structure, not of sockaddr_storage.
    std::memset(&out, 0, sizeof out);
    if (ip.v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
        return sizeof(sockaddr_in6);
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
}

}  // namespace pelsar::link
