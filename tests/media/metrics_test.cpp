// The metrics collector: its counting edge cases, the nearest-rank statistics, the recent
// figures of the last second of pictures and the summary's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/metrics.h"

namespace pelsar::stream {
namespace {

using std::chrono::milliseconds;

// Feeds a MetricsCollector with frames that are submitted, decoded and presented, then compares
// its snapshot, its JSON or its observer calls with figures worked out by hand. An id ties the
// three steps of one frame together, and metrics_begin opens a set-up before frames are fed. Event
// times are given as offsets from this instant, so the expected durations do not depend on how
// fast the test runs.
const Instant t0{};

// The sums expected further down rest on these defaults: 2 ms for the host and 1 ms each for
// receive, queue and submit, so 5 ms before decoding, or 3 ms without the host. Frames that keep
// number 0 add nothing to the missing count.
SubmittedFrame frame(std::uint64_t id, std::uint32_t number = 0,
                     std::optional<Duration> host = milliseconds(2)) {
    SubmittedFrame f;
    f.id = id;
    f.frame_number = number;
    f.host = host;
    f.receive = milliseconds(1);
    f.queue = milliseconds(1);
    f.submit = milliseconds(1);
    return f;
}

TEST(Metrics, CountingEdgeCases) {
    struct Row {
        const char* name;
        std::function<void(MetricsCollector&)> feed;
        // Values stand in the order submitted, decoded, dropped awaiting IDR, dropped in decoder,
        // missing, IDR requests; the loop below does not compare the seventh.
        FrameCounters want;
    };
    const Row rows[] = {
        {"frame numbers 10 then 14 miss 3; 14 then 12 misses nothing",
         [](MetricsCollector& m) {
             // From 10 to 14 the numbers 11, 12 and 13 are missing. The step back to 12 must not
             // wrap into a huge unsigned gap.
             for (std::uint32_t n : {10u, 14u, 12u}) m.metrics_frame_submitted(frame(n, n), t0);
         },
         {3, 0, 0, 0, 3, 0, 0}},
        {"65 submissions without a decode drop the oldest",
         [](MetricsCollector& m) {
             // Ids 0 to 64 are one more than the 64 that may wait, so id 0 is pushed out and
             // counted as dropped. Its late decode then counts for nothing, and id 1 is the single
             // decoded frame.
             for (std::uint64_t i = 0; i < 65; ++i) m.metrics_frame_submitted(frame(i), t0);
             m.metrics_frame_decoded(0, t0);  // dropped: no longer pending
             m.metrics_frame_decoded(1, t0);
         },
         {65, 1, 0, 1, 0, 0, 0}},
        {"a decoded third-oldest pending entry drops the two before it",
         [](MetricsCollector& m) {
             // Decoding id 2 means 0 and 1 will not come out any more, which makes two drops. Id 3
             // stays pending, and the unknown 99 must not drop it.
             for (std::uint64_t i = 0; i < 4; ++i) m.metrics_frame_submitted(frame(i), t0);
             m.metrics_frame_decoded(2, t0);
             m.metrics_frame_decoded(99, t0);  // unknown: ignored
         },
         {4, 1, 0, 2, 0, 0, 0}},
        {"decoder's direct counters",
         [](MetricsCollector& m) {
             m.add_dropped_awaiting_idr(2);
             m.add_idr_requests();
         },
         {0, 0, 2, 0, 0, 1, 0}},
    };
    for (const Row& row : rows) {
        MetricsCollector m;
        m.metrics_begin({}, t0);
        row.feed(m);
        const FrameCounters got = m.metrics_snapshot(t0).frames;
        EXPECT_EQ(got.submitted, row.want.submitted) << row.name;
        EXPECT_EQ(got.decoded, row.want.decoded) << row.name;
        EXPECT_EQ(got.dropped_awaiting_idr, row.want.dropped_awaiting_idr) << row.name;
        EXPECT_EQ(got.dropped_in_decoder, row.want.dropped_in_decoder) << row.name;
        EXPECT_EQ(got.missing, row.want.missing) << row.name;
        EXPECT_EQ(got.idr_requests, row.want.idr_requests) << row.name;
    }
}

TEST(Metrics, NearestRankStatistics) {
    // Fields are n, mean, p50, p95, p99, max. The rank is the fraction times n, rounded up, in the
    // sorted values: for four values p50 takes rank 2, which is 2, and p95 takes 3.8 rounded up to
    // rank 4, which is 4. Nothing is interpolated.
    EXPECT_EQ(stage_stats({3, 1, 4, 2}), (StageStats{4, 2.5, 2, 4, 4, 4}));
    EXPECT_EQ(stage_stats({7.25}), (StageStats{1, 7.25, 7.25, 7.25, 7.25, 7.25}));
    EXPECT_EQ(stage_stats({}), StageStats{});
    std::vector<double> hundred;
    // With 1 to 100 each value equals its own rank, so a rank that is off by one shows directly.
    for (int i = 1; i <= 100; ++i) hundred.push_back(i);
    const StageStats s = stage_stats(hundred);
    EXPECT_EQ(s.p50, 50);
    EXPECT_EQ(s.p95, 95);
    EXPECT_EQ(s.p99, 99);
}

// A picture decoded 2 ms after its submit and shown 3 ms after that, at `at`.
void show(MetricsCollector& m, std::uint64_t id, Instant at, bool presented = true) {
    m.metrics_frame_submitted(frame(id), at - milliseconds(5));
    m.metrics_frame_decoded(id, at - milliseconds(3));
    if (presented) m.metrics_frame_presented(id, at);
}

// The header's figures describe the last second of pictures shown: a frozen picture reads 0 at
// once, a thinned stream its own rate, and a stream back from an outage its full rate at once.
TEST(Metrics, RecentFiguresDescribeThePicturesShownInTheLastSecond) {
    // Tick 1 lies 59 × 16,667 = 983,353 µs before tick 60, so all sixty pictures fit in the
    // one-second window.
    const auto tick = [](int k) { return t0 + std::chrono::microseconds(16'667 * k); };
    MetricsCollector m;
    m.metrics_begin({}, t0);
    EXPECT_EQ(m.metrics_snapshot(t0).recent.fps, 0);
    for (int k = 1; k <= 60; ++k) show(m, k, tick(k));
    RecentMetrics r = m.metrics_snapshot(tick(60)).recent;
    EXPECT_EQ(r.fps, 60);
    EXPECT_EQ(r.decode_ms, 2);
    EXPECT_EQ(r.present_ms, 3);
    EXPECT_EQ(r.latency_ms,
              2 + 1 + 1 + 1 + 2 + 3);  // host, receive, queue, submit, decode, present

    // The machine stops sending: a second later nothing is current.
    r = m.metrics_snapshot(tick(60) + milliseconds(1000)).recent;
    // The newest picture is now exactly 1000 ms old and no longer counts: the window leaves out
    // its far edge.
    EXPECT_EQ(r.fps, 0);
    EXPECT_EQ(r.latency_ms, 0);
    EXPECT_EQ(r.decode_ms, 0);
    // Half a second on, ticks 31 to 60 remain; tick 30 is 10 µs too old. This asks about an
    // earlier instant than the snapshot before it, so taking a snapshot must not discard pictures.
    EXPECT_EQ(m.metrics_snapshot(tick(60) + milliseconds(500)).recent.fps, 30);

    // Every second picture decoded is lost on its way to the screen.
    const Instant later = tick(60) + std::chrono::seconds(5);
    // Only even ticks are presented, so 30 of the 60 decoded pictures count: the rate follows what
    // was shown.
    for (int k = 1; k <= 60; ++k) show(m, 100 + k, later + (tick(k) - t0), k % 2 == 0);
    EXPECT_EQ(m.metrics_snapshot(later + (tick(60) - t0)).recent.fps, 30);

    // After a five-second outage the full rate reads at once.
    const Instant back = later + std::chrono::seconds(7);
    for (int k = 1; k <= 60; ++k) show(m, 200 + k, back + (tick(k) - t0));
    EXPECT_EQ(m.metrics_snapshot(back + (tick(60) - t0)).recent.fps, 60);
}

TEST(Metrics, FrameWithoutHostLatencyCountsZeroForTheHost) {
    MetricsCollector m;
    m.metrics_begin({}, t0);
    m.metrics_frame_submitted(frame(1, 0, std::nullopt), t0);
    m.metrics_frame_decoded(1, t0 + milliseconds(4));
    // Shown at the instant it was decoded, so presenting adds 0 and the latency equals the client
    // total.
    m.metrics_frame_presented(1, t0 + milliseconds(4));
    const MetricsSummary s = m.metrics_snapshot(t0 + milliseconds(4));
    // A missing host time gives no sample at all, rather than a sample of 0 that would pull the
    // mean down.
    EXPECT_EQ(s.stages_ms.host.n, 0u);
    EXPECT_EQ(s.stages_ms.decode.n, 1u);
    EXPECT_EQ(s.stages_ms.client_total.max, 7);  // 1 + 1 + 1 + 4
    EXPECT_EQ(s.recent.latency_ms, 7);
}

TEST(Metrics, StalledOnlyOnAPoorConnection) {
    MetricsCollector m;
    m.metrics_begin({}, t0);
    // An hour is far past the five-second limit, yet without the poor-connection flag it is no
    // stall, either before or after a first picture.
    EXPECT_FALSE(m.metrics_stalled(t0 + std::chrono::hours(1), std::chrono::seconds(5)));
    m.metrics_frame_submitted(frame(1), t0);
    m.metrics_frame_decoded(1, t0);
    EXPECT_FALSE(m.metrics_stalled(t0 + std::chrono::hours(1), std::chrono::seconds(5)));
    m.set_connection_poor(true);
    // The limit is inclusive: 4999 ms after the last picture is still fine, 5000 ms is a stall.
    EXPECT_FALSE(m.metrics_stalled(t0 + milliseconds(4999), std::chrono::seconds(5)));
    EXPECT_TRUE(m.metrics_stalled(t0 + milliseconds(5000), std::chrono::seconds(5)));
    m.metrics_begin({}, t0);  // a new set-up clears the flag
    EXPECT_FALSE(m.metrics_stalled(t0 + std::chrono::hours(1), std::chrono::seconds(5)));
}

TEST(Metrics, BeforeTheFirstSetUp) {
    MetricsCollector m;
    // No metrics_begin has run, so the pipeline and the first-frame time are null while plain
    // figures read 0.0.
    const std::string json = json::dump_compact(to_json(m.metrics_snapshot()));
    const std::string zeros = R"({"n":0,"mean":0.0,"p50":0.0,"p95":0.0,"p99":0.0,"max":0.0})";
    EXPECT_EQ(
        json,
        R"({"duration_s":0.0,"recent":{"fps":0.0,"latency_ms":0.0,"network_ms":0.0,"present_ms":0.0,"decode_ms":0.0},"pipeline":null,"first_frame_ms":null,"frames":{"submitted":0,"decoded":0,"dropped_awaiting_idr":0,"dropped_in_decoder":0,"missing":0,"idr_requests":0,"decoded_per_second":0.0},"stages_ms":{"host":)" +
            zeros + R"(,"receive":)" + zeros + R"(,"queue":)" + zeros + R"(,"submit":)" + zeros +
            R"(,"decode":)" + zeros + R"(,"client_total":)" + zeros + R"(,"decode_interval":)" +
            zeros + "}}");
}

TEST(Metrics, GoldenSummary) {
    MetricsCollector m;
    m.metrics_begin({"h264", "h264", "sdl", std::nullopt, 1920, 1080, 60, std::nullopt}, t0);
    // Frame numbers 1 and 3 leave one missing.
    m.metrics_frame_submitted(frame(1, 1), t0);
    // Sets first_frame_ms to 3, counted from metrics_begin, and gives the first decode sample of 3
    // ms.
    m.metrics_frame_decoded(1, t0 + milliseconds(3));
    m.metrics_set_decoder_output("yuv420p", false);
    m.metrics_frame_submitted(frame(2, 3), t0 + milliseconds(10));
    // Decode takes 15 − 10 = 5 ms, and the interval since the previous decode is 15 − 3 = 12 ms.
    // Two decodes make only one interval. The client totals are 3 + 3 = 6 and 3 + 5 = 8.
    m.metrics_frame_decoded(2, t0 + milliseconds(15));
    m.metrics_frame_presented(2, t0 + milliseconds(17));
    // Half the round trip, 15 ms, counts as network time. Latency is then 15 + 2 + 1 + 1 + 1 + 5 +
    // 2 = 27 ms for the one picture shown.
    m.set_round_trip(milliseconds(30));
    // The end mark fixes the duration at 2 s although the snapshot below asks about 500 ms, so two
    // decoded frames give 1.0 per second.
    m.metrics_mark_end(t0 + std::chrono::seconds(2));
    const std::string got = json::dump_compact(to_json(m.metrics_snapshot(t0 + milliseconds(500))));
    EXPECT_EQ(
        got,
        R"({"duration_s":2.0,"recent":{"fps":1.0,"latency_ms":27.0,"network_ms":15.0,"present_ms":2.0,"decode_ms":5.0},)"
        R"("pipeline":{"codec":"h264","decoder":"h264","sink":"sdl","width":1920,"height":1080,"redraw_rate":60,"decoder_output_caps":"yuv420p","gpu_memory":false},)"
        R"("first_frame_ms":3.0,"frames":{"submitted":2,"decoded":2,"dropped_awaiting_idr":0,"dropped_in_decoder":0,"missing":1,"idr_requests":0,"decoded_per_second":1.0},)"
        R"("stages_ms":{"host":{"n":2,"mean":2.0,"p50":2.0,"p95":2.0,"p99":2.0,"max":2.0},)"
        R"("receive":{"n":2,"mean":1.0,"p50":1.0,"p95":1.0,"p99":1.0,"max":1.0},)"
        R"("queue":{"n":2,"mean":1.0,"p50":1.0,"p95":1.0,"p99":1.0,"max":1.0},)"
        R"("submit":{"n":2,"mean":1.0,"p50":1.0,"p95":1.0,"p99":1.0,"max":1.0},)"
        R"("decode":{"n":2,"mean":4.0,"p50":3.0,"p95":5.0,"p99":5.0,"max":5.0},)"
        R"("client_total":{"n":2,"mean":7.0,"p50":6.0,"p95":8.0,"p99":8.0,"max":8.0},)"
        R"("decode_interval":{"n":1,"mean":12.0,"p50":12.0,"p95":12.0,"p99":12.0,"max":12.0}}})");
}

// Each shown frame reaches the observer once with its own instants; a frame replaced before it
// was shown, and a second present of the same frame, reach it never.
TEST(Metrics, FrameRoadObserverFollowsEachShownFrame) {
    MetricsCollector m;
    std::vector<FrameRoad> seen;
    // Set before metrics_begin, which must leave the observer in place.
    m.set_frame_road_observer([&](const FrameRoad& r) { seen.push_back(r); });
    m.metrics_begin({}, t0);
    SubmittedFrame first = frame(1, 1);
    // Differs from the default so that the completed instant shows the queue time being
    // subtracted: 10 − 3 − 1 = 6 ms.
    first.queue = milliseconds(3);
    m.metrics_frame_submitted(first, t0 + milliseconds(10));
    m.metrics_frame_decoded(1, t0 + milliseconds(14));
    m.metrics_frame_submitted(frame(2, 2), t0 + milliseconds(26));
    m.metrics_frame_decoded(2, t0 + milliseconds(30));
    m.metrics_frame_submitted(frame(3, 3), t0 + milliseconds(43));
    m.metrics_frame_decoded(3, t0 + milliseconds(47));
    m.metrics_frame_presented(1, t0 + milliseconds(16));
    // Frame 2 is passed over here and is not reported. The optional third argument is when drawing
    // began; where it is left out, draw_began stays empty.
    m.metrics_frame_presented(3, t0 + milliseconds(50), t0 + milliseconds(48));
    m.metrics_frame_presented(3, t0 + milliseconds(66));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, 1u);
    EXPECT_EQ(seen[0].completed, t0 + milliseconds(6));  // queue 3 ms and submit 1 ms before
    EXPECT_EQ(seen[0].submitted, t0 + milliseconds(10));
    EXPECT_EQ(seen[0].decoded, t0 + milliseconds(14));
    EXPECT_EQ(seen[0].presented, t0 + milliseconds(16));
    EXPECT_FALSE(seen[0].draw_began);
    EXPECT_EQ(seen[1].id, 3u);
    EXPECT_EQ(seen[1].completed, t0 + milliseconds(41));
    EXPECT_EQ(seen[1].draw_began, t0 + milliseconds(48));
    EXPECT_EQ(seen[1].presented, t0 + milliseconds(50));

    // Frame 4 goes through all three steps, so an unchanged count shows that a null observer stops
    // the reports.
    m.set_frame_road_observer(nullptr);
    m.metrics_frame_submitted(frame(4, 4), t0 + milliseconds(60));
    m.metrics_frame_decoded(4, t0 + milliseconds(64));
    m.metrics_frame_presented(4, t0 + milliseconds(66));
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Metrics, NonFiniteNumbersAreNull) {
    MetricsSummary s;
    // JSON has no infinity or NaN, so to_json must write null for them; the summary is filled by
    // hand to hold both.
    s.duration_s = std::numeric_limits<double>::infinity();
    s.recent.fps = std::nan("");
    const json::Ordered j = to_json(s);
    EXPECT_TRUE(j["duration_s"].is_null());
    EXPECT_TRUE(j["recent"]["fps"].is_null());
}

}  // namespace
}  // namespace pelsar::stream
