/*
 * Keeps an output device fed despite uneven arrival by watching how many bytes are queued. Each
 * step first refuses input on overflow, then updates a decaying jitter estimate, and after that
 * waits for the start threshold, handles an underrun or goes on playing. While playing, the lowest
 * queue level of each two-second window moves the target and selects the playback ratio. Levels
 * are in bytes and targets in milliseconds, joined by bytes_per_ms_, so reset must supply a
 * positive rate before the first step.
 */
#include "media/playout.h"

#include <algorithm>
#include <cmath>

namespace pelsar::stream {
namespace {

constexpr double kOverflowMs = 300;
constexpr double kStartMs = 20;
constexpr double kMinTargetMs = 10;
constexpr double kMaxTargetMs = 60;
constexpr double kMaxThresholdMs = 200;
constexpr double kJitterHalfLifeS = 5;
constexpr auto kWindow = std::chrono::seconds(2);
constexpr auto kTargetDecay = std::chrono::seconds(30);

double seconds_between(PlayoutController::Instant from, PlayoutController::Instant to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

}  // namespace

void PlayoutController::reset(double bytes_per_ms) {
    state = PlayoutState::Waiting;
    window_open_ = false;
    last_step_.reset();
    window_start_.reset();
    last_target_change_.reset();
    bytes_per_ms_ = bytes_per_ms;
    start_threshold_ = kStartMs * bytes_per_ms;
    jitter_ = 0;
    target_ms_ = reported_target_ms_ = kMinTargetMs;
    ratio_index_ = 1;
    ratio_ = kPlayoutRatios[1];
    dropped_ = underruns_ = ratio_changes_ = 0;
    last_window_min_ms_ = 0;
    jitter_ms_ = 0;
    started_ = false;
    last_direction_ = 0;
    streak_ = 0;
}

void PlayoutController::set_target(double ms, Instant now) {
    // The stamp restarts the kTargetDecay wait, even when the cap leaves the value unchanged.
    target_ms_ = reported_target_ms_ = ms;
    last_target_change_ = now;
}

StepResult PlayoutController::playout_step(std::int64_t queued, std::int64_t pushed, Instant now) {
    StepResult result;
    const double e = bytes_per_ms_;
    const double f = queued < 0 ? 0.0 : static_cast<double>(queued);

    // Leaves before last_step_ moves, so the next accepted step decays the jitter over the whole
    // gap. At 192 bytes per ms the limit is 57600 bytes.
    if (f > kOverflowMs * e) {
        ++dropped_;
        result.push = false;
        return result;
    }

    if (last_step_) jitter_ *= std::exp2(-seconds_between(*last_step_, now) / kJitterHalfLifeS);
    last_step_ = now;

    // expected_level_ is the level after the previous step's push, so the shortfall is what
    // drained in between: 7680 expected and 1920 found gives 5760 bytes, or 30 ms at 192 bytes per
    // ms.
    if (state == PlayoutState::Playing && f < expected_level_)
        jitter_ = std::max(jitter_, expected_level_ - f);
    jitter_ms_ = jitter_ / e;

    const double level = f + static_cast<double>(std::max<std::int64_t>(pushed, 0));

    if (!started_) {
        if (level >= start_threshold_) {
            started_ = true;
            window_start_ = now;
            window_open_ = false;
            state = PlayoutState::Playing;
            expected_level_ = level;
            result.action = DeviceAction::Resume;
        }
        return result;
    }

    if (queued <= 0) {
        set_target(std::min(target_ms_ + 10, kMaxTargetMs), now);
        // Uses the target just raised: from 10 ms with no jitter it becomes 20, so playback
        // resumes at 40 ms of data.
        start_threshold_ = std::clamp(std::max(2 * jitter_, (target_ms_ + 20) * e + jitter_),
                                      kStartMs * e, kMaxThresholdMs * e);
        started_ = false;
        ++underruns_;
        state = PlayoutState::Waiting;
        result.action = DeviceAction::Pause;
        if (ratio_index_ != 1) {
            ratio_index_ = 1;
            ratio_ = kPlayoutRatios[1];
            ++ratio_changes_;
            result.ratio_changed = true;
            result.ratio = ratio_;
        }
        return result;
    }

    window_min_ = window_open_ ? std::min(window_min_, f) : f;
    window_open_ = true;
    state = PlayoutState::Playing;
    expected_level_ = level;
    if (!window_start_) window_start_ = now;
    if (now - *window_start_ < kWindow) return result;

    const double low_ms = window_min_ / e;
    last_window_min_ms_ = low_ms;
    window_start_ = now;
    window_open_ = false;

    if (low_ms < 2) {
        set_target(std::min(target_ms_ + 5, kMaxTargetMs), now);
    } else if (!last_target_change_) {
        last_target_change_ = now;
    } else if (now - *last_target_change_ >= kTargetDecay) {
        set_target(std::max(target_ms_ - 5, kMinTargetMs), now);
    }

    unsigned wanted;
    if (low_ms < target_ms_) {
        wanted = 0;
    } else {
        // With a target of 10 and little jitter, a low of up to 40 ms wants index 1, up to 90
        // index 2, and above that 3.
        const double margin = std::max(jitter_ms_ / 2, 30.0);
        if (low_ms <= target_ms_ + margin)
            wanted = 1;
        else if (low_ms <= target_ms_ + margin + 50)
            wanted = 2;
        else
            wanted = 3;
    }

    if (wanted == ratio_index_) {
        last_direction_ = 0;
        streak_ = 0;
        return result;
    }
    const std::int8_t d = wanted > ratio_index_ ? 1 : -1;
    if (d == last_direction_) {
        streak_ = static_cast<std::uint8_t>(std::min(streak_ + 1, 255));
    } else {
        last_direction_ = d;
        streak_ = 1;
    }
    // Two windows in a row must agree before the index moves by one, but a downward move with
    // under 2 ms left happens at once. Moving towards wanted keeps the index within 0 to 3.
    const bool step = streak_ >= 2 || (d < 0 && low_ms < 2);
    if (step) {
        streak_ = 0;
        ratio_index_ = static_cast<unsigned>(static_cast<int>(ratio_index_) + d);
        ratio_ = kPlayoutRatios[ratio_index_];
        ++ratio_changes_;
        result.ratio_changed = true;
        result.ratio = ratio_;
    }
    return result;
}

}  // namespace pelsar::stream
