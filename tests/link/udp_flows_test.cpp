// The flow ids of forwarded UDP: one per local sender and port, never shared by two live flows,
// and given up with the flow once it has been quiet.
#include <gtest/gtest.h>

#include <set>

#include "link/udp_flows.h"

namespace pelsar::link {
namespace {

SocketAddress sender(std::uint32_t n) {
    return {IpAddress::v4(127, static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)),
            5000};
}

TEST(UdpFlows, LiveFlowsNeverShareAnId) {
    UdpFlows flows;
    const Instant t0{};
    std::set<std::uint16_t> seen;
    for (std::uint32_t n = 0; n < 65536; ++n) {
        const auto id = flows.open(47998, sender(n), t0);
        ASSERT_TRUE(id) << n;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 65536u);
    const auto first = *flows.open(47998, sender(0), t0);  // a known sender keeps its id
    EXPECT_EQ(*flows.sender({47998, first}), sender(0));

    // Every id of the port is live: a new sender is refused rather than given a taken id.
    EXPECT_FALSE(flows.open(47998, sender(65536), t0));
    EXPECT_EQ(*flows.sender({47998, first}), sender(0));
    EXPECT_TRUE(flows.open(48000, sender(65536), t0));  // another port has ids of its own
}

TEST(UdpFlows, AQuietFlowGoesWithItsId) {
    UdpFlows flows;
    const Instant t0{};
    const auto a = *flows.open(47998, sender(1), t0);
    const auto b = *flows.open(47998, sender(2), t0);
    flows.touch({47999, 7}, t0);  // the machine side's flow, met on a datagram
    ASSERT_TRUE(flows.timeout());
    EXPECT_LE(*flows.timeout(), t0 + kUdpFlowIdle);

    // Traffic either way keeps a flow: b is answered, 47999/7 sends, a stays quiet.
    const Instant later = t0 + kUdpFlowIdle / 2;
    flows.touch({47998, b}, later);
    flows.touch({47999, 7}, later);
    auto gone = flows.expire(t0 + kUdpFlowIdle + std::chrono::seconds(1));
    EXPECT_EQ(gone, (std::vector<UdpFlows::Key>{{47998, a}}));
    EXPECT_EQ(flows.sender({47998, a}), nullptr);
    EXPECT_TRUE(flows.live({47998, b}));

    // The sender of a gone flow comes back under an id no live flow holds, and not its old one
    // while others are free.
    const auto again = *flows.open(47998, sender(1), later + kUdpFlowIdle);
    EXPECT_NE(again, b);
    EXPECT_NE(again, a);
    gone = flows.expire(later + kUdpFlowIdle + kUdpFlowIdle + std::chrono::seconds(1));
    EXPECT_EQ(gone.size(), 3u);
    EXPECT_FALSE(flows.timeout());  // nothing left to watch
}

}  // namespace
}  // namespace pelsar::link
