// The UDP flows of a link, each named on the wire by its port and a flow id. The desktop side
// gives every local sender of a port its own id; both sides forget a flow that has been quiet
// for a while, so its id and, on the machine side, its socket towards the target go with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "link/address.h"
#include "link/ice_agent.h"

namespace pelsar::link {

// A flow without a datagram either way for this long has gone.
inline constexpr std::chrono::seconds kUdpFlowIdle{120};

class UdpFlows {
  public:
    using Key = std::pair<std::uint16_t, std::uint16_t>;  // port, flow id

    // The flow id of a local sender (desktop side), a new one for a sender without a live flow;
    // none while all 65,536 ids of the port are live. Counts as traffic on the flow.
    std::optional<std::uint16_t> open(std::uint16_t port, const SocketAddress& sender, Instant now);
    // The local sender of a flow (desktop side), if it is live.
    const SocketAddress* sender(const Key& flow) const;
    // Traffic on a flow: a flow the machine side meets for the first time starts here.
    void touch(const Key& flow, Instant now);
    bool live(const Key& flow) const { return flows_.contains(flow); }

    // When `expire` has work at the earliest.
    std::optional<Instant> timeout() const;
    // Forgets every flow quiet for `kUdpFlowIdle` and answers which they were.
    std::vector<Key> expire(Instant now);

  private:
    struct Flow {
        std::optional<SocketAddress> sender;
        Instant last;
    };
    std::map<Key, Flow> flows_;
    std::map<std::pair<std::uint16_t, SocketAddress>, std::uint16_t> ids_;
    std::map<std::uint16_t, std::uint16_t>
        next_id_;  // per port: where the search for a free id starts
    Instant checked_{};
};

}  // namespace pelsar::link
