// UDP through the link: each datagram travels as one link datagram behind its port and a flow id
// (two bytes each, big-endian). On the desktop side the flow id names the local sender; the
// machine side keeps one connected socket per flow towards its target. Datagrams for local
// sockets are gathered while the connection's events are handled and sent together afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "link/poller.h"
#include "link/udp_batch.h"
#include "link/udp_flows.h"

namespace pelsar::link {

class UdpForwarding {
  public:
    UdpForwarding(LinkContext& context, std::vector<std::uint16_t> ports);

    // The desktop side's sockets, one per forwarded port.
    tl::expected<void, std::string> listen();
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    // A descriptor of ours is ready (its token's owner is `TokenOwner::Udp`).
    void handle(std::uint64_t token, bool readable);
    // A link datagram arrived at `now`: its payload is queued for the local socket it belongs to.
    void datagram(std::span<const std::uint8_t> data, Instant now);
    // When quiet flows are next looked for, and the forgetting of those that have gone.
    std::optional<Instant> timeout() const { return flows_.timeout(); }
    void handle_timeout(Instant now);
    // Sends what was queued for local sockets.
    void flush();

    std::uint64_t datagrams_sent = 0, datagram_bytes_sent = 0, datagrams_received = 0,
                  datagram_bytes_received = 0, datagrams_too_large = 0, send_errors = 0;

  private:
    struct Socket {
        enum class Kind { Local, Target } kind;
        std::uint16_t port = 0;
        std::uint16_t flow = 0;
        UniqueFd fd;
    };
    struct LocalOut {
        int fd;
        std::optional<SocketAddress> to;  // absent on a connected socket
        std::size_t size;
    };

    void receive_local(Socket& s);
    void receive_target(Socket& s);
    void send_link_datagram(std::uint16_t port, std::uint16_t flow,
                            std::span<const std::uint8_t> payload);
    void queue_local(int fd, const std::optional<SocketAddress>& to,
                     std::span<const std::uint8_t> payload);

    LinkContext& context_;
    std::vector<std::uint16_t> ports_;
    std::unordered_map<std::uint64_t, Socket> sockets_;
    UdpFlows flows_;
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::uint64_t> target_sockets_;
    std::vector<LocalOut> local_out_;
    std::vector<std::uint8_t> local_bytes_;
    std::vector<std::size_t> local_sizes_;
    bool local_gso_ = true;
    ReceiveBatch rx_;
};

}  // namespace pelsar::link
