// Arbitrary datagrams into the STUN reader and the checks an agent makes on what it read.
#include <cstddef>
#include <cstdint>

#include "link/ice_agent.h"
#include "link/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelsar::link;
    const std::span bytes(data, size);
    (void)stun::looks_like_stun(bytes);
    auto m = stun::parse(bytes);
    if (!m) return 0;
    (void)m->username();
    (void)m->priority();
    (void)m->error_code();
    (void)m->xor_mapped_address();
    (void)m->mapped_address();
    (void)m->unknown_required();
    (void)m->integrity_ok("VOgYmcXo6WrTqBz/QlBxDz");
    (void)m->fingerprint_ok();
    // Static, so ICE state carries over from one input to the next. Its password is the one given
    // to integrity_ok above, so a message whose integrity passes there was signed with this
    // agent's own key.
    static IceAgent agent(false, IceCredentials{"evtj", "VOgYmcXo6WrTqBz/QlBxDz"});
    const SocketAddress source{IpAddress::v4(127, 0, 0, 2), 4000};
    agent.handle_message(*m, source, source, Instant{});
    // Both queues are emptied after each message; otherwise the long-lived agent would carry
    // leftovers into later inputs.
    while (agent.poll_transmit()) {
    }
    while (agent.poll_event()) {
    }
    return 0;
}
