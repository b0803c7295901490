// Arbitrary datagrams into a server-role engine's receive path: the split between STUN and QUIC,
// the ICE agent and the QUIC endpoint.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/engine.h"

namespace {

// Hands out the one engine that all inputs share. It is built on the first call and kept, so
// whatever state earlier datagrams left in it is still there for the next.
pelsar::link::EngineProbe& probe() {
    using namespace pelsar::link;
    static std::unique_ptr<EngineProbe> engine = [] {
        LinkConfig config = default_link_config(IpAddress::v4(127, 0, 0, 1));
        // Leaves the engine without a STUN server.
        config.stun_server.reset();
        config.local_ip = IpAddress::v4(127, 0, 0, 1);
        config.role = LinkRole{LinkRole::Kind::Server, IpAddress::v4(127, 0, 0, 1)};
        auto prepared = prepare_endpoint(config);
        Offer peer{"abcdabcdabcdabcd",
                   "abcdabcdabcdabcdabcdab",
                   {"candidate:1 1 udp 2130706431 127.0.0.2 4000 typ host"},
                   std::string(64, 'a')};
        return std::make_unique<EngineProbe>(
            EngineProbe::server(std::move(*prepared), peer).value());
    }();
    return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelsar::link;
    // The source address and port are those of the candidate in the peer's offer, so each input
    // arrives as if the offered peer had sent it.
    probe().receive(std::span(data, size), SocketAddress{IpAddress::v4(127, 0, 0, 2), 4000});
    return 0;
}
