// A lease's slot releases what it holds when it is overwritten, as when it ends.
#include <gtest/gtest.h>

#include "links/slot.h"

namespace pelsar::links {
namespace {

using Clock = std::chrono::steady_clock;

// An engine with nobody on the other side: it runs until it is stopped.
link::LinkHandle lonely_engine() {
    link::LinkConfig config = link::default_link_config(link::IpAddress::v4(127, 0, 0, 1));
    config.stun_server.reset();
    config.local_ip = link::IpAddress::v4(127, 0, 0, 1);
    config.role = link::LinkRole{link::LinkRole::Kind::Server, link::IpAddress::v4(127, 0, 0, 1)};
    return link::start_engine(
               link::prepare_endpoint(config).value(),
               link::Offer{"abcdabcdabcdabcd", "abcdabcdabcdabcdabcdab", {}, std::string(64, 'a')})
        .value();
}

TEST(LinkSlot, OverwritingStopsWhatTheSlotHeld) {
    // Running: the engine is stopped and joined, and so is its log thread.
    auto handle = lonely_engine();
    const auto stop = handle.stop;
    const auto events = handle.events;
    std::atomic<bool> log_ended{false};
    std::thread log_thread([events, &log_ended] {
        link::LinkEvent e;
        while (events->receive(e, Clock::now() + std::chrono::hours(1)) !=
               link::LinkEvents::Wait::Closed) {
        }
        log_ended = true;
    });
    LinkSlot slot(Running{std::move(handle), std::move(log_thread)});
    slot = LinkSlot(Prepared{});
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(log_ended.load());  // joined: the engine has ended and closed its channel

    // Starting: the waiting start is told to stop.
    const auto waiting = std::make_shared<link::LinkStop>();
    slot = LinkSlot(Starting{waiting});
    slot = LinkSlot(Prepared{});
    EXPECT_TRUE(waiting->load());
}

}  // namespace
}  // namespace pelsar::links
