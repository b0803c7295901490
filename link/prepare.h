// Everything that happens before the link engine runs: the link's parameters, the local
// address, the UDP socket that ICE and QUIC share, the STUN-mapped address, a fresh certificate
// and ICE agent, and the local offer made from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "link/address.h"
#include "link/certificate.h"
#include "link/ice_agent.h"
#include "link/offer.h"

namespace pelsar::link {

struct LinkRole {
    enum class Kind : std::uint8_t { Client = 0, Server = 1 } kind = Kind::Client;
    // Client: the loopback address the forwarded ports listen on. Server: the address of the
    // streaming software the machine's side forwards to.
    IpAddress ip;
};

struct LinkConfig {
    std::vector<std::uint16_t> tcp_ports;
    std::vector<std::uint16_t> udp_ports;
    std::optional<std::string> stun_server;  // host:port; none: no STUN query
    std::chrono::milliseconds connect_timeout{15000};
    LinkRole role;
    std::optional<IpAddress> local_ip;  // none: discover it
};

// TCP 47984, 47989, 48010, 47987, 47988 and UDP 47998, 47999, 48000.
std::pair<std::vector<std::uint16_t>, std::vector<std::uint16_t>> forwarded_ports();

// The public STUN server comes from PELSAR_LINK_STUN when it is set (empty: no query).
LinkConfig default_link_config(IpAddress listen);

// The address of the interface that routes to the probe address (PELSAR_LINK_PROBE, an IPv4
// literal); no packet is sent.
tl::expected<IpAddress, std::string> discover_local_ip();

// The UDP socket that ICE and QUIC share; closed when released.
using UdpSocket = UniqueFd;

struct StunAnswer {
    SocketAddress mapped;
    std::chrono::nanoseconds elapsed;
};

// One Binding request from the link's own socket, up to four attempts; never fails: every
// problem is no answer. An attempt ends after 500 ms without a datagram, and at the latest 2 s
// after its send, so a stream of foreign datagrams cannot hold it.
std::optional<StunAnswer> stun_mapped_address(const UdpSocket& socket, const std::string& server);

struct PreparedLink {
    std::unique_ptr<IceAgent> ice;
    LinkCertificate certificate;
    std::string ufrag;
    std::string pass;
    std::vector<std::string> candidates;
    std::string fingerprint;
    LinkConfig config;
    std::vector<std::string> log_lines;
    SocketAddress local_addr;
    UdpSocket socket;

    Offer offer() const { return Offer{ufrag, pass, candidates, fingerprint}; }
};

tl::expected<PreparedLink, std::string> prepare_endpoint(LinkConfig config);

}  // namespace pelsar::link
