// The presenter's input half: the rumble queue keeps the newest request per pad and kind, and
// the relative-mouse speed follows the video's scale on the output.
#include <gtest/gtest.h>

#include "input/rumble.h"
#include "presenter/presenter_input.h"

using namespace pelsar::stream;

TEST(PresenterInput, RumbleKeepsTheNewestPerPadAndKind) {
    RumbleQueue queue;
    queue.push({0, 0, 1, 1});
    queue.push({0, 0, 2, 2});
    queue.push({1, 0, 3, 3});
    auto queued = queue.take();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].first, 2);
    EXPECT_EQ(queued[1].kind, 1);
    EXPECT_TRUE(queue.take().empty());
}

TEST(PresenterInput, RelativeSpeedScale) {
    EXPECT_EQ(relative_speed_scale(2560, 1440, 1280, 720, false), "0.5000");
    EXPECT_EQ(relative_speed_scale(1280, 1024, 1920, 1080, false), "1.5000");
    EXPECT_EQ(relative_speed_scale(2560, 1440, 1280, 720, true), "1.0000");
    EXPECT_EQ(relative_speed_scale(0, 0, 1280, 720, false), "1.0000");
}
