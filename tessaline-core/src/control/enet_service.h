// Waits on ENet hosts that give up when the connection is being stopped, and the orderly
// disconnect of an ENet peer. Used by the control stream and by the RTSP exchange over ENet.
#pragma once

#include <enet/enet.h>
#include <sys/socket.h>
#include <cstdint>

namespace tessaline::core {

// Services `host` in slices of at most 100 ms until an event, an error or the time-out; 1 event,
// 0 time-out, negative error. A stop in progress ends the wait with -1 and WSAEINTR.
int enet_service_interruptible(ENetHost* host, ENetEvent* event, std::uint32_t timeout_ms);
// 0 once the peer acknowledged, -1 on time-out or error.
int enet_disconnect_gracefully(ENetHost* host, ENetPeer* peer, std::uint32_t timeout_ms);

// The ENet build on this system speaks IPv4 only: false (and a log line naming `what`) for any
// other address family. Fills `out` with the address and port otherwise.
bool enet_address_from(const sockaddr_storage& address, std::uint16_t port, ENetAddress& out,
                       const char* what);

}  // namespace tessaline::core
