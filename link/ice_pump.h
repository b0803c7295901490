// The ICE agent's turn in the engine's loop: STUN datagrams in, due timers run, the agent's checks
// out on the link socket, its state changes logged, and each path it nominates handed on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "link/address.h"
#include "link/ice_agent.h"

namespace pelsar::link {

class QuicPump;
struct LinkContext;

class IcePump {
  public:
    IcePump(std::unique_ptr<IceAgent> agent, Instant created_at);

    IceAgent& agent() { return *agent_; }
    // Hands a datagram that looks like STUN to the agent; false when it is not STUN.
    bool receive(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                 const SocketAddress& local, Instant now);
    std::optional<Instant> timeout() const { return agent_->poll_timeout(); }
    // Runs due timers, sends what the agent has to send and logs its state changes; each path
    // the agent nominated goes to `nominated`, in order.
    void turn(QuicPump& out, LinkContext& context, Instant now,
              const std::function<void(const SocketAddress&)>& nominated);

  private:
    std::unique_ptr<IceAgent> agent_;
    Instant created_at_;
};

}  // namespace pelsar::link
