// TCP through the link: each connection is one bidirectional stream that begins with its port
// (two bytes, big-endian). The desktop side listens on the forwarded ports and opens the
// streams; the machine side connects to its target for each stream the desktop opens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "link/poller.h"

namespace pelsar::link {

// The application codes with which either end stops or resets a stream.
inline constexpr std::uint64_t kStreamRefused = 1;           // no stream of this kind is taken
inline constexpr std::uint64_t kStreamLocalBroken = 2;       // the local connection failed on read
inline constexpr std::uint64_t kStreamPortNotForwarded = 3;  // the machine forwards no such port
inline constexpr std::uint64_t kStreamTargetUnreachable =
    4;  // the machine's target took no connection

class TcpForwarding {
  public:
    TcpForwarding(LinkContext& context, std::vector<std::uint16_t> ports);

    // The desktop side's listeners, one per forwarded port.
    tl::expected<void, std::string> listen();
    const std::vector<std::uint16_t>& ports() const { return ports_; }
    // A descriptor of ours is ready (its token's owner is `TokenOwner::Tcp`).
    void handle(std::uint64_t token, bool readable, bool writable);

    // The first instant a target's connect runs out of time, and the failing of those that have.
    std::optional<Instant> timeout() const;
    void handle_timeout(Instant now);

    // The connection's stream events.
    void stream_opened(std::int64_t stream);
    void stream_readable(std::int64_t stream);
    void stream_writable(std::int64_t stream);
    void stream_finished(std::int64_t stream);
    void stream_stopped(std::int64_t stream, std::uint64_t code);

    std::uint64_t streams_opened = 0;

  private:
    struct Flow {
        std::vector<std::uint8_t> to_local;
        std::size_t to_local_at = 0;  // bytes of to_local already written to the local side
        std::vector<std::uint8_t> to_peer;
        UniqueFd socket;
        std::uint64_t token = 0;
        std::uint16_t port = 0;
        bool local_done = false;
        bool peer_done = false;      // the peer's end reached and written out
        bool local_shut = false;     // our write side towards the local connection is shut
        bool stream_closed = false;  // both directions done on the link; only to_local is left
        bool connecting = false;     // the machine's connect to its target has not finished
        Instant connect_deadline{};
    };
    struct Listener {
        std::uint16_t port;
        UniqueFd socket;
    };

    void accept_local(Listener& listener);
    void forward_stream(std::int64_t stream);
    void flush_to_peer(std::int64_t stream);
    void pump_to_peer(std::int64_t stream);
    void flush_to_local(std::int64_t stream);
    void close_flow(std::int64_t stream);
    void refuse_target(std::int64_t stream, std::uint16_t port, int err);
    void finish_connect(std::int64_t stream, bool writable);
    void target_connected(std::int64_t stream);

    LinkContext& context_;
    std::vector<std::uint16_t> ports_;
    std::unordered_map<std::uint64_t, Listener> listeners_;
    std::unordered_map<std::uint64_t, std::int64_t> flow_tokens_;
    std::map<std::int64_t, Flow> flows_;
    std::map<std::int64_t, std::vector<std::uint8_t>> headers_;
    std::size_t connecting_ = 0;  // flows whose target connect is under way
};

}  // namespace pelsar::link
