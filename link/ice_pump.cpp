/*
 * Drives an IceAgent from the engine's loop. Incoming STUN goes to the agent in receive; turn then
 * runs a due timer and empties the agent's queues, packets through QuicPump and events to the log
 * or the nomination callback.
 */
#include "link/ice_pump.h"

#include <fmt/format.h>

#include "link/poller.h"
#include "link/quic_pump.h"
#include "link/stun.h"

namespace pelsar::link {

IcePump::IcePump(std::unique_ptr<IceAgent> agent, Instant created_at)
    : agent_(std::move(agent)), created_at_(created_at) {}

bool IcePump::receive(std::span<const std::uint8_t> bytes, const SocketAddress& from,
                      const SocketAddress& local, Instant now) {
    if (!stun::looks_like_stun(bytes)) return false;
    auto m = stun::parse(bytes);
    if (m && agent_->accepts(*m)) agent_->handle_message(*m, from, local, now);
    // True even when parsing failed or the agent refused the message: the answer tells the kind of
    // datagram, not whether it was used.
    return true;
}

void IcePump::turn(QuicPump& out, LinkContext& context, Instant now,
                   const std::function<void(const SocketAddress&)>& nominated) {
    // Runs before the queues are emptied, so what the timer produces leaves in this same turn.
    if (auto t = agent_->poll_timeout(); t && *t <= now) agent_->handle_timeout(now);
    while (auto tx = agent_->poll_transmit()) out.send_one(tx->bytes, tx->destination);
    while (auto ev = agent_->poll_event()) {
        if (ev->kind == IceEvent::Kind::StateChanged) {
            context.log(fmt::format("ICE durumu: {} ({} ms)", ice_state_name(ev->state),
                                    ms_between(created_at_, Clock::now())));
            continue;
        }
        context.log(
            fmt::format("ICE seçilen yol: {} → {}", ev->local.to_string(), ev->remote.to_string()));
        nominated(ev->remote);
    }
}

}  // namespace pelsar::link
