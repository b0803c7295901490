/*
 * Waits on an ENet host in short slices so a stop of the connection is noticed quickly, closes a
 * peer in an orderly way, and turns a socket address into ENet's form. Both waits count their
 * time-out down by the slices that pass without an event. Failures leave an error code behind for
 * the caller to read.
 */
#include "control/enet_service.h"

#include <netinet/in.h>
#include <algorithm>

#include "core/connection.h"
#include "core/core_log.h"
#include "core/socket_errors.h"

namespace tessaline::core {

int enet_service_interruptible(ENetHost* host, ENetEvent* event, std::uint32_t timeout_ms) {
    // Cleared first, so a plain time-out does not leave an older error behind.
    set_last_socket_error(0);
    std::uint32_t left = timeout_ms;
    for (;;) {
        if (connection_state().interrupted.load()) {
            core_log("ENet wait interrupted\n");
            set_last_socket_error(kWsaEintr);
            return -1;
        }
        // A time-out of 250 runs as slices of 100, 100 and 50; a time-out of 0 still services the
        // host once.
        const std::uint32_t slice = std::min<std::uint32_t>(left, 100);
        const int result = enet_host_service(host, event, slice);
        if (result != 0) {
            if (result < 0) capture_socket_error();
            return result;
        }
        left -= slice;
        if (left == 0) return 0;
    }
}

int enet_disconnect_gracefully(ENetHost* host, ENetPeer* peer, std::uint32_t timeout_ms) {
    if (peer->state != ENET_PEER_STATE_CONNECTED) {
        core_log("ENet peer is already disconnected\n");
        enet_peer_disconnect_now(peer, 0);
        return 0;
    }
    // Lets packets already queued for the peer go out before the disconnect.
    enet_peer_disconnect_later(peer, 0);
    ENetEvent event;
    std::uint32_t left = timeout_ms;
    while (left > 0) {
        const std::uint32_t slice = std::min<std::uint32_t>(left, 100);
        const int result = enet_host_service(host, &event, slice);
        if (result < 0) {
            core_log("Failed to receive ENet peer disconnection acknowledgement: %d\n",
                     capture_socket_error());
            return -1;
        }
        if (result == 0) {
            left -= slice;
            continue;
        }
        // A received packet belongs to the caller of enet_host_service, so late data must be freed
        // here.
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            enet_packet_destroy(event.packet);
        } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
            core_log("ENet peer acknowledged disconnection\n");
            return 0;
        }
    }
    core_log("Timed out waiting for ENet peer to acknowledge disconnection\n");
    return -1;
}

bool enet_address_from(const sockaddr_storage& address, std::uint16_t port, ENetAddress& out,
                       const char* what) {
    if (address.ss_family != AF_INET) {
        core_log(
            "%s: the ENet library of this build reaches IPv4 hosts only; an IPv6 host cannot use "
            "it\n",
            what);
        set_last_socket_error(kWsaEafnosupport);
        return false;
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.host = v4.sin_addr.s_addr;  // network order, as ENet keeps it
    // Unlike the host, the port stays in host byte order, because ENet converts it itself.
    out.port = port;
    return true;
}

}  // namespace tessaline::core
