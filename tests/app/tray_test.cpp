#include "app/tray.h"

#include <gtest/gtest.h>

#include <future>

using namespace pelsar;
using namespace std::chrono_literals;

// The quit handshake: an acknowledgement covers the requests made so far, and retiring the watch
// ends its thread at once, whatever is still pending.
TEST(TrayQuitWatch, AnAcknowledgementCoversEarlierRequestsAndRetiringDoesNotWaitOutTheGrace) {
    int expired = 0;
    {
        app::TrayQuitWatch watch([&] { ++expired; }, 1h);
        app::on_tray_menu_event(watch, "quit");
        EXPECT_FALSE(watch.acknowledged(1));
        watch.acknowledge();
        EXPECT_TRUE(watch.acknowledged(1));
        EXPECT_EQ(watch.request(), 2u);
        EXPECT_TRUE(watch.acknowledged(1));
        EXPECT_FALSE(watch.acknowledged(2));
        app::on_tray_menu_event(watch, "show");
        EXPECT_FALSE(watch.acknowledged(3));
    }
    EXPECT_EQ(expired, 0);
}

TEST(TrayQuitWatch, EachUnacknowledgedRequestRunsTheShutdownWhenItsGraceEnds) {
    std::promise<void> twice;
    int expired = 0;
    app::TrayQuitWatch watch(
        [&] {
            if (++expired == 2) twice.set_value();
        },
        0ms);
    watch.request();
    watch.request();
    ASSERT_EQ(twice.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(watch.acknowledged(2));
    watch.retire();
    EXPECT_EQ(expired, 2);
}
