// The pacing as a pure step: every case drives it with literal queue levels and times.
#include <gtest/gtest.h>

#include "media/playout.h"

namespace pelsar::stream {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Instant = PlayoutController::Instant;

constexpr double kE = 384;  // 48 kHz stereo float: 48000 × 2 × 4 / 1000
const Instant t0{};

PlayoutController fresh() {
    PlayoutController c;
    c.reset(kE);
    return c;
}

// Resumes playback: one packet that fills the start threshold.
void start(PlayoutController& c, Instant at) {
    auto r = c.playout_step(0, 7680, at);
    ASSERT_EQ(r.action, DeviceAction::Resume);
}

// Runs one measuring window whose minimum is `low_ms`, ending at `end`.
StepResult window(PlayoutController& c, Instant begin, double low_ms) {
    const auto level = static_cast<std::int64_t>(low_ms * kE);
    (void)c.playout_step(level, 0, begin + milliseconds(1));
    return c.playout_step(level, 0, begin + milliseconds(2001));
}

// Starts playback and runs two windows far above the target: the ratio steps up to 1.005.
void start_and_speed_up(PlayoutController& c) {
    start(c, t0);
    (void)window(c, t0, 100);
    auto r = window(c, t0 + milliseconds(2001), 100);
    ASSERT_TRUE(r.ratio_changed);
    ASSERT_EQ(c.ratio_index(), 2u);
}

TEST(PlayoutStart, ResumesOnThePacketThatReachesTwentyMilliseconds) {
    auto c = fresh();
    EXPECT_EQ(c.state, PlayoutState::Waiting);
    auto r = c.playout_step(0, 7679, t0);
    EXPECT_TRUE(r.push);
    EXPECT_EQ(r.action, DeviceAction::None);
    EXPECT_FALSE(c.started());
    r = c.playout_step(3840, 3840, t0 + milliseconds(10));
    EXPECT_EQ(r.action, DeviceAction::Resume);
    EXPECT_TRUE(c.started());
    EXPECT_EQ(c.state, PlayoutState::Playing);
}

TEST(PlayoutOverflow, DropsAboveThreeHundredMillisecondsAndChangesNothingElse) {
    auto c = fresh();
    start(c, t0);
    const auto before_jitter = c.jitter();
    auto r = c.playout_step(static_cast<std::int64_t>(300 * kE) + 1, 3840, t0 + seconds(9));
    EXPECT_FALSE(r.push);
    EXPECT_EQ(r.action, DeviceAction::None);
    EXPECT_FALSE(r.ratio_changed);
    EXPECT_EQ(c.dropped(), 1u);
    EXPECT_EQ(c.jitter(), before_jitter);
    // Exactly 300 ms is still queued.
    r = c.playout_step(static_cast<std::int64_t>(300 * kE), 3840, t0 + seconds(9));
    EXPECT_TRUE(r.push);
    EXPECT_EQ(c.dropped(), 1u);
}

TEST(PlayoutJitter, LearnsFromDrainsAndHalvesInFiveSeconds) {
    auto c = fresh();
    start(c, t0);  // expected level 7680
    (void)c.playout_step(7680 - 960, 0, t0 + milliseconds(5));
    EXPECT_DOUBLE_EQ(c.jitter(), 960);
    EXPECT_DOUBLE_EQ(c.jitter_ms(), 2.5);
    // No drain now (the level is above what was expected): the five-second gap halves it.
    (void)c.playout_step(20000, 0, t0 + milliseconds(5) + seconds(5));
    EXPECT_DOUBLE_EQ(c.jitter(), 480);
}

TEST(PlayoutUnderrun, RaisesTargetAndThresholdAndPauses) {
    auto c = fresh();
    start(c, t0);
    auto r = c.playout_step(0, 3840, t0 + milliseconds(100));
    EXPECT_TRUE(r.push);  // the packet starts the refill
    EXPECT_EQ(r.action, DeviceAction::Pause);
    EXPECT_EQ(c.underruns(), 1u);
    EXPECT_DOUBLE_EQ(c.target_ms(), 20);
    EXPECT_DOUBLE_EQ(c.reported_target_ms(), 20);
    // The queue fell from 7680 bytes to nothing: that drain is the jitter, on top of
    // (target + 20) ms.
    EXPECT_DOUBLE_EQ(c.jitter(), 7680);
    EXPECT_DOUBLE_EQ(c.start_threshold(), 40 * kE + 7680);
    EXPECT_EQ(c.state, PlayoutState::Waiting);
    EXPECT_FALSE(c.started());
    // A negative report is an empty queue too; the refill resumes at the new threshold.
    EXPECT_EQ(c.playout_step(-5, 40 * 384 + 7679, t0 + milliseconds(100)).action,
              DeviceAction::None);
    EXPECT_EQ(c.playout_step(-5, 40 * 384 + 7680, t0 + milliseconds(100)).action,
              DeviceAction::Resume);
}

TEST(PlayoutUnderrun, ThresholdIsCappedAtTwoHundredMilliseconds) {
    auto c = fresh();
    start(c, t0);
    // A jitter far above 200 ms: the level falls from 80000 bytes to 1.
    (void)c.playout_step(80000, 0, t0 + milliseconds(3));
    (void)c.playout_step(1, 0, t0 + milliseconds(4));
    ASSERT_GT(c.jitter(), 200 * kE / 2);
    (void)c.playout_step(0, 3840, t0 + milliseconds(5));
    EXPECT_DOUBLE_EQ(c.start_threshold(), 200 * kE);
}

TEST(PlayoutUnderrun, TargetClimbsToSixtyAndStays) {
    auto c = fresh();
    auto at = t0;
    const double targets[] = {20, 30, 40, 50, 60, 60, 60};
    for (double want : targets) {
        // Refill to whatever the threshold now is, then run dry.
        (void)c.playout_step(0, static_cast<std::int64_t>(c.start_threshold()), at);
        ASSERT_TRUE(c.started());
        at += milliseconds(10);
        (void)c.playout_step(0, 3840, at);
        EXPECT_DOUBLE_EQ(c.target_ms(), want);
        at += milliseconds(10);
    }
    EXPECT_EQ(c.underruns(), 7u);
}

TEST(PlayoutWindow, NearlyEmptyWindowRaisesTargetAndSlowsDownAtOnce) {
    auto c = fresh();
    start_and_speed_up(c);
    // A window whose minimum is 1 ms: target 15, proposed index 0, one step down at once.
    auto r = window(c, t0 + milliseconds(4002), 1);
    EXPECT_DOUBLE_EQ(c.target_ms(), 15);
    EXPECT_DOUBLE_EQ(c.last_window_min_ms(), 1);
    EXPECT_TRUE(r.ratio_changed);
    EXPECT_FLOAT_EQ(r.ratio, 1.0f);
    EXPECT_EQ(c.ratio_index(), 1u);
}

TEST(PlayoutWindow, HysteresisStepsOneIndexPerTwoWindows) {
    auto c = fresh();
    start(c, t0);
    // 200 ms minimum proposes index 3 (above target + 30 + 50).
    struct Step {
        double low_ms;
        bool changed;
        float ratio;
    };
    const Step steps[] = {
        {200, false, 1.0f}, {200, true, 1.005f}, {200, false, 1.005f},
        {200, true, 1.01f}, {200, false, 1.01f},  // at index 3: nothing to do
    };
    auto at = t0;
    for (const auto& s : steps) {
        auto r = window(c, at, s.low_ms);
        EXPECT_EQ(r.ratio_changed, s.changed) << s.low_ms;
        EXPECT_FLOAT_EQ(c.ratio(), s.ratio);
        at += milliseconds(2001);
    }
    EXPECT_EQ(c.ratio_changes(), 2u);
}

TEST(PlayoutWindow, OtherDirectionRestartsTheStreak) {
    auto c = fresh();
    start(c, t0);
    auto at = t0;
    EXPECT_FALSE(window(c, at, 200).ratio_changed);  // up, streak 1
    at += milliseconds(2001);
    EXPECT_FALSE(window(c, at, 5).ratio_changed);  // down (5 < target 10), streak 1
    at += milliseconds(2001);
    EXPECT_FALSE(window(c, at, 200).ratio_changed);  // up again, streak 1
    at += milliseconds(2001);
    EXPECT_TRUE(window(c, at, 200).ratio_changed);
    EXPECT_FLOAT_EQ(c.ratio(), 1.005f);
}

TEST(PlayoutWindow, UnderrunPutsTheRatioBackToOne) {
    auto c = fresh();
    start_and_speed_up(c);
    auto r = c.playout_step(0, 3840, t0 + milliseconds(5000));
    EXPECT_TRUE(r.ratio_changed);
    EXPECT_FLOAT_EQ(r.ratio, 1.0f);
    EXPECT_EQ(c.ratio_changes(), 2u);
}

TEST(PlayoutWindow, HealthyQueueLowersTargetEveryThirtySecondsDownToTen) {
    auto c = fresh();
    start(c, t0);
    // Two underruns: target 30.
    for (int i = 0; i < 2; ++i) {
        (void)c.playout_step(0, 3840, t0 + milliseconds(10 + i * 20));
        (void)c.playout_step(0, static_cast<std::int64_t>(c.start_threshold()),
                             t0 + milliseconds(20 + i * 20));
    }
    ASSERT_DOUBLE_EQ(c.target_ms(), 30);
    // The last target change was at 30 ms; healthy windows of 40 ms every 2 s from there.
    auto at = t0 + milliseconds(40);
    std::vector<std::pair<int, double>> seen;
    for (int w = 0; w < 40; ++w) {
        (void)window(c, at, 40);
        at += milliseconds(2001);
        seen.emplace_back(w, c.target_ms());
    }
    // The first window sees a change 2 s back; 30 s after it the target drops to 25, 30 s
    // later to 20, and so on; never below 10.
    EXPECT_DOUBLE_EQ(seen[13].second, 30);
    EXPECT_DOUBLE_EQ(seen[14].second, 25);
    EXPECT_DOUBLE_EQ(seen[29].second, 20);
    EXPECT_DOUBLE_EQ(c.target_ms(), 20);
    PlayoutController low = fresh();
    start(low, t0);
    at = t0;
    for (int w = 0; w < 40; ++w) {
        (void)window(low, at, 40);
        at += milliseconds(2001);
    }
    EXPECT_DOUBLE_EQ(low.target_ms(), 10);
}

}  // namespace
}  // namespace pelsar::stream
