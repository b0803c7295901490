// Audio playout pacing: keeps the output's queue short but not empty. For every decoded packet,
// before it is queued, the renderer asks `playout_step` whether to queue it, whether to pause or
// resume the device and whether to change the playback rate. The controller learns a jitter
// estimate from how far the queue fell below what it expected, raises its target after underruns
// and lowers it slowly while the queue stays healthy.
//
// Sizes are bytes of the output format (32-bit float samples, all channels). The controller
// reads no clock and allocates nothing: the caller passes the time of each step.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace pelsar::stream {

enum class PlayoutState : std::uint8_t {
    Waiting = 0,  // device paused, filling
    Playing = 1,
    NoOutput = 2,  // the renderer has no open output; set and tested by the renderer only
};

enum class DeviceAction : std::uint8_t { None, Pause, Resume };

struct StepResult {
    bool ratio_changed = false;
    float ratio = 1.0f;  // meaningful when ratio_changed
    bool push = true;
    DeviceAction action = DeviceAction::None;
};

// The playback-rate ratios; above 1 plays faster and drains the queue.
inline constexpr std::array<float, 4> kPlayoutRatios = {0.995f, 1.0f, 1.005f, 1.01f};

class PlayoutController {
  public:
    using Instant = std::chrono::steady_clock::time_point;

    // Prepares for a newly opened output with `bytes_per_ms` = rate × channels × 4 / 1000.
    void reset(double bytes_per_ms);

    // One step per packet about to be queued: `queued` is the output's queue in bytes as the
    // device reports it (negative reads as empty), `pushed` the packet's size in bytes.
    StepResult playout_step(std::int64_t queued, std::int64_t pushed, Instant now);

    PlayoutState state = PlayoutState::NoOutput;

    // What the statistics line reads.
    double last_window_min_ms() const { return last_window_min_ms_; }
    double reported_target_ms() const { return reported_target_ms_; }
    double jitter_ms() const { return jitter_ms_; }
    float ratio() const { return ratio_; }
    std::uint64_t ratio_changes() const { return ratio_changes_; }
    std::uint64_t underruns() const { return underruns_; }
    std::uint64_t dropped() const { return dropped_; }

    // For tests and the statistics line.
    double target_ms() const { return target_ms_; }
    double start_threshold() const { return start_threshold_; }
    double jitter() const { return jitter_; }
    bool started() const { return started_; }
    unsigned ratio_index() const { return ratio_index_; }

  private:
    void set_target(double ms, Instant now);

    double expected_level_ = 0;
    bool window_open_ = false;
    double window_min_ = 0;
    std::optional<Instant> last_step_;
    std::optional<Instant> window_start_;
    std::optional<Instant> last_target_change_;
    double bytes_per_ms_ = 0;
    double start_threshold_ = 0;
    double jitter_ = 0;
    double target_ms_ = 10;
    unsigned ratio_index_ = 1;
    std::uint64_t dropped_ = 0;
    std::uint64_t underruns_ = 0;
    double last_window_min_ms_ = 0;
    double reported_target_ms_ = 10;
    double jitter_ms_ = 0;
    std::uint64_t ratio_changes_ = 0;
    float ratio_ = 1.0f;
    bool started_ = false;
    std::int8_t last_direction_ = 0;
    std::uint8_t streak_ = 0;
};

}  // namespace pelsar::stream
