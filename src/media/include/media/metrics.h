// The frame statistics of the current stream: how long frames spent at the host, in the
// engine, in the decoder and until shown, how many went missing or were dropped, and whether the
// picture has stopped on a poor connection. One collector lives as long as the stream manager;
// the video decoder restarts it at each set-up and the presenter reports shown frames. The
// recent figures describe the pictures shown in the last second: a picture that stands still
// shows 0 pictures a second and no latency, whatever came before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelsar::stream {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

struct PipelineInfo {
    std::string codec;
    std::string decoder;
    std::string sink;
    std::optional<std::string> decoder_output_caps;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t redraw_rate = 0;
    std::optional<bool> gpu_memory;
    bool operator==(const PipelineInfo&) const = default;
};

// One frame handed to the decoder.
struct SubmittedFrame {
    Duration submit{0};            // spent in the decoder's submit before FFmpeg got it
    std::optional<Duration> host;  // the host's processing latency
    Duration receive{0};           // the engine's receive-to-enqueue time
    Duration queue{0};             // the engine's enqueue-to-submit time
    std::uint64_t id = 0;          // the picture id (presentation time in nanoseconds)
    std::uint32_t frame_number = 0;
};

// The instants of one shown frame on its way through the client: the engine completing it from
// its datagrams, the decoder handing it to FFmpeg, the picture coming out, the presenter starting
// to draw it (when the presenter says), the picture presented.
struct FrameRoad {
    std::uint64_t id = 0;
    Instant completed, submitted, decoded;
    std::optional<Instant> draw_began;
    Instant presented;
};
using FrameRoadObserver = std::function<void(const FrameRoad&)>;

// Nearest-rank statistics over millisecond values; all zeros for none.
struct StageStats {
    std::uint64_t n = 0;
    double mean = 0, p50 = 0, p95 = 0, p99 = 0, max = 0;
    bool operator==(const StageStats&) const = default;
};
StageStats stage_stats(std::vector<double> values_ms);

// Over the pictures shown in the last second before the snapshot: how many (fps), the medians
// of their latency, decode and present times (0 without a picture), and half the round trip.
struct RecentMetrics {
    double fps = 0, latency_ms = 0, network_ms = 0, present_ms = 0, decode_ms = 0;
};
struct FrameCounters {
    std::uint64_t submitted = 0, decoded = 0, dropped_awaiting_idr = 0, dropped_in_decoder = 0,
                  missing = 0, idr_requests = 0;
    double decoded_per_second = 0;
};
struct StageTimes {
    StageStats host, receive, queue, submit, decode, client_total, decode_interval;
};
struct MetricsSummary {
    double duration_s = 0;
    RecentMetrics recent;
    std::optional<PipelineInfo> pipeline;
    std::optional<double> first_frame_ms;
    FrameCounters frames;
    StageTimes stages_ms;
};

// The result of stream_metrics: keys in their fixed order, a non-finite number as null.
json::Ordered to_json(const MetricsSummary& summary);

// A first-in first-out queue of fixed largest length; a push onto a full ring drops the oldest.
template <typename T>
class Ring {
  public:
    explicit Ring(std::size_t capacity) : capacity_(capacity) {}
    std::size_t size() const { return size_; }
    bool full() const { return size_ == capacity_; }
    // i = 0 is the oldest entry.
    const T& operator[](std::size_t i) const { return items_[(head_ + i) % capacity_]; }
    void push(T value) {
        if (items_.size() < capacity_) items_.resize(capacity_);
        if (size_ == capacity_) pop(1);
        items_[(head_ + size_) % capacity_] = std::move(value);
        ++size_;
    }
    void pop(std::size_t count) {
        count = std::min(count, size_);
        head_ = size_ == count ? 0 : (head_ + count) % capacity_;
        size_ -= count;
    }
    // Removes the entry at i and every older one.
    void pop_through(std::size_t i) { pop(i + 1); }
    void clear_and_release() {
        std::vector<T>().swap(items_);
        head_ = size_ = 0;
    }

  private:
    std::vector<T> items_;
    std::size_t capacity_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class MetricsCollector {
  public:
    static constexpr std::size_t kRecentDecoded = 16;
    static constexpr std::size_t kShown = 512;  // one second of pictures at up to 512 a second
    static constexpr std::size_t kPending = 64;
    static constexpr std::size_t kStageSamples = 36000;
    static constexpr std::size_t kDecodeIntervals = 36000;
    static constexpr Duration kRecentSpan = std::chrono::seconds(1);

    MetricsCollector();

    // Called by the video decoder.
    void metrics_begin(PipelineInfo pipeline, Instant now = Clock::now());
    void metrics_frame_submitted(const SubmittedFrame& frame, Instant now = Clock::now());
    void metrics_frame_decoded(std::uint64_t id, Instant now = Clock::now());
    void metrics_set_decoder_output(std::string caps, bool gpu_memory);
    void metrics_mark_end(Instant now = Clock::now());
    void add_dropped_awaiting_idr(std::uint64_t count = 1);
    void add_idr_requests(std::uint64_t count = 1);
    // Called by the presenter for each picture it shows; `draw_began` is when its draw started.
    void metrics_frame_presented(std::uint64_t id, Instant now = Clock::now(),
                                 std::optional<Instant> draw_began = std::nullopt);
    // Called on the presenter's thread, outside the lock, for each frame shown; for measurements
    // that follow single frames, where the statistics keep distributions only. None by default.
    void set_frame_road_observer(FrameRoadObserver observer);
    // Called by the connection callbacks for each quality report.
    void set_connection_poor(bool poor);
    // The round trip read from the live connection; none when unknown.
    void set_round_trip(std::optional<Duration> round_trip);

    std::uint64_t decoded() const;
    // True when a frame was decoded, the connection is reported poor and the last frame was
    // decoded `limit` or longer ago.
    bool metrics_stalled(Instant now, Duration limit) const;
    // Copies under the lock and sorts after releasing it.
    MetricsSummary metrics_snapshot(Instant now = Clock::now()) const;

  private:
    struct Pending {
        std::optional<Duration> host;
        Duration receive{0}, queue{0};
        std::uint64_t id = 0;
        Instant submitted_at;
        Duration submit{0};
    };
    struct Recent {
        std::uint64_t id = 0;
        Instant decoded_at;
        Instant completed_at, submitted_at;
        Duration latency{0}, decode{0};  // host plus client time; decode alone
    };
    struct Shown {
        Instant at;
        Duration latency{0}, decode{0}, present{0};
    };
    struct StageSample {
        std::optional<Duration> host;
        Duration receive{0}, queue{0}, submit{0}, decode{0};
    };
    struct Copy;

    mutable std::mutex mutex_;
    Ring<Recent> recent_decoded_{kRecentDecoded};
    Ring<Shown> shown_{kShown};
    Ring<Pending> pending_{kPending};
    Ring<StageSample> stage_samples_{kStageSamples};
    Ring<Duration> decode_intervals_{kDecodeIntervals};
    std::optional<PipelineInfo> pipeline_;
    std::optional<std::uint32_t> last_frame_number_;
    std::optional<Duration> round_trip_;
    std::optional<Instant> started_at_;
    std::optional<Instant> ended_at_;
    std::optional<Duration> first_frame_latency_;
    std::optional<Instant> last_decoded_at_;
    std::uint64_t submitted_ = 0, decoded_ = 0, dropped_awaiting_idr_ = 0, dropped_in_decoder_ = 0,
                  missing_ = 0, idr_requests_ = 0;
    bool connection_poor_ = false;
    std::shared_ptr<const FrameRoadObserver> road_observer_;
};

}  // namespace pelsar::stream
