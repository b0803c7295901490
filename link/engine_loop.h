// The engine's loop: one thread waits on the poller and gives each part its turn — the link
// socket's datagrams to the ICE agent or the connection, ready local sockets to the forwarding,
// the connection's events to the forwarding, and the connection's packets to the socket.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>

#include "link/engine.h"
#include "link/ice_pump.h"
#include "link/poller.h"
#include "link/quic_pump.h"
#include "link/tcp_forward.h"
#include "link/udp_forward.h"

namespace pelsar::link {

class LinkEngine {
  public:
    LinkEngine(PreparedLink& prepared, std::shared_ptr<LinkEvents> events,
               std::shared_ptr<LinkStop> stop, EngineOptions options, Instant created_at);

    // Runs until the link ends, answering why.
    LinkError run();
    void report_connection_end();
    void handle_datagram(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                         Instant now);
    void handle_quic_events();

    LinkContext context;
    EngineOptions options;
    UdpSocket socket;
    SocketAddress local_addr;
    Instant created_at;
    Instant deadline;
    std::shared_ptr<LinkStop> stop;
    IcePump ice;
    QuicPump quic;
    TcpForwarding tcp;
    UdpForwarding udp;
    std::unique_ptr<LinkTlsConfig> tls;
    std::optional<SocketAddress> remote;
    std::optional<Instant> connected_at;
    std::optional<LinkError> end;

    // ICE picked `path`: the desktop side connects on it.
    void path_nominated(const SocketAddress& path, Instant now);

  private:
    void handle_quic_event(QuicEvent& e, Instant now);
    void status_line();
};

}  // namespace pelsar::link
