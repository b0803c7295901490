// The link socket's side of the QUIC connection: the connection's packets go out in batches (what
// a full socket leaves waits as one parked batch), and the socket's datagrams come in, split
// where the kernel joined them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "link/address.h"
#include "link/ice_agent.h"
#include "link/quic.h"
#include "link/udp_batch.h"

namespace pelsar::link {

struct EngineOptions;

class QuicPump {
  public:
    // `socket` is the link socket, non-blocking; both outlive the pump.
    QuicPump(int socket, const EngineOptions& options);

    // One datagram on the link socket (the ICE agent's checks); false when it did not go.
    bool send_one(std::span<const std::uint8_t> bytes, const SocketAddress& to);
    // Everything the connection has to send now, unless a parked batch still waits.
    void output(QuicConnection& connection, Instant now);
    // The socket has room again: the parked batch goes first.
    void writable();

    using Handler =
        std::function<void(std::span<const std::uint8_t>, const SocketAddress&, Instant)>;
    // Every datagram waiting on the socket, one by one to `handle`.
    void receive(const Handler& handle);

    bool parked() const { return parked_.has_value(); }
    std::uint64_t send_errors = 0;
    std::uint64_t send_blocked = 0;

  private:
    // Outgoing QUIC packets of one turn, back to back; all but the last of one size.
    struct Batch {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> sizes;
        SocketAddress to;
    };
    SendBatchResult send_packets(std::span<const std::uint8_t> bytes,
                                 std::span<const std::size_t> sizes, const SocketAddress& to);

    int socket_;
    const EngineOptions& options_;
    std::vector<std::uint8_t> tx_buffer_;
    std::vector<std::size_t> tx_sizes_;
    std::optional<Batch> parked_;
    bool gso_ = true;  // until the kernel refuses segmentation offload
    bool gro_ = false;
    ReceiveBatch rx_;
};

}  // namespace pelsar::link
