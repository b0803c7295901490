// Whole video sessions from the fake host through the engine into the FFmpeg sink: every picture
// the sink publishes equals a plain decode of the host's bitstream, and the published count and
// the metrics agree.
#include <gtest/gtest.h>

#include <mutex>

#include "core/connection.h"
#include "fake_host.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "media/presenter_waker.h"
#include "media/video.h"
#include "stream/video_clips.h"
#include "tessaline-common/engine_doubles.h"
#include "tessaline-common/fake_host_server.h"

namespace pelsar::stream {
namespace {

using fakehost::FakeHost;
using fakehost::FakeHostConfig;
using fakehost::VideoCodec;

// What the presenter would see: the waker's post runs on the decode thread right after each
// publish, so every picture is read before the next replaces it.
struct Pictures {
    // Guards sums, which the decode thread appends to while the test thread counts and compares.
    std::mutex mutex;
    std::vector<std::uint64_t> sums;
    // Takes the mutex itself, so it must not be called by a thread that already holds it.
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sums.size();
    }
};

Pictures& watch_pictures() {
    // Both codec runs can share this object when they run in one process, as the function-local
    // statics install the waker a single time. That is why the test clears the sums before each
    // session. The lambda needs no capture, because the object has static storage.
    static Pictures pictures;
    static bool installed = set_presenter_waker(PresenterWaker::create(
        [](std::function<void()> task) {
            const auto latest = latest_frame_slot().read();
            // The slot can be empty, in which case there is nothing to sum, but the task still has
            // to run.
            if (latest.frame) {
                std::lock_guard lock(pictures.mutex);
                pictures.sums.push_back(testing::frame_checksum(*latest.frame));
            }
            task();
            return true;
        },
        [] {}));
    EXPECT_TRUE(installed);
    return pictures;
}

struct VideoDecoderSession : ::testing::TestWithParam<VideoCodec> {};

TEST_P(VideoDecoderSession, PublishesTheHostsPicturesExactly) {
    // The pipeline text compared near the end names four threads, so it cannot match on a machine
    // with fewer cores. An unknown core count is taken as 1 and skips too.
    if (available_cores().value_or(1) < 4) GTEST_SKIP() << "the caps name four threads";
    const bool hevc = GetParam() == VideoCodec::Hevc;
    Pictures& pictures = watch_pictures();
    {
        std::lock_guard lock(pictures.mutex);
        pictures.sums.clear();
    }
    auto journal = std::make_shared<Journal>();
    auto callbacks = std::make_shared<RecordingCallbacks>(journal);
    FakeHostConfig hc;
    for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x21 + i);
    hc.video.enabled = true;
    hc.video.codec = GetParam();
    // At 60 frames per second this is five seconds of video; the 90-second wait below leaves room
    // for slow machines.
    hc.video.frames = 300;
    hc.video.send_fps = 60;
    auto started = FakeHost::start(hc);
    ASSERT_TRUE(started) << started.error();
    auto host = std::move(*started);

    auto metrics = std::make_shared<MetricsCollector>();
    auto made = new_video_decoder(metrics, VideoBackendChoice::Auto, 1280 * 720);
    ASSERT_TRUE(made) << made.error();
    // The decoder offers both formats, 0x1 and 0x100 combined. The H.264 run narrows the session
    // to 0x1 through its configuration.
    EXPECT_EQ((*made)->supported_formats(), 0x101u);
    // The published count keeps growing across sessions, so the test measures the difference from
    // here instead of expecting an absolute 300.
    const std::uint64_t before = latest_frame_slot().read().published;

    const auto config = testing::session_config(hevc ? 0x101 : 0x1);
    auto connection = tessaline::start_stream_connection(
        tessaline::get_stream_instance(),
        tessaline::fixtures::server_information_of(
            *host, {7, 1, 431, -1, tessaline::ServerType::Sunshine}, 0x101),
        config, callbacks, callbacks, std::move(*made),
        std::make_unique<RecordingRenderer>(journal));
    ASSERT_TRUE(connection) << connection.error().debug();
    // Waits for both ends: the host may have sent its last frame while the sink still has pictures
    // to publish. On a timeout the message shows at which stage the count fell short.
    ASSERT_TRUE(host->wait_until([&] { return host->video().done() && pictures.count() >= 300; },
                                 std::chrono::seconds(90)))
        << pictures.count() << " pictures; " << host->video().frames_sent() << " sent, "
        << metrics->metrics_snapshot().frames.submitted << " submitted, "
        << metrics->metrics_snapshot().frames.missing << " missing, "
        << host->video().idr_requests() << " key-frame requests";

    std::vector<testing::ClipUnit> sent;
    // The reference decode is fed the access units the host recorded as sent, so the expected
    // pictures do not depend on anything the engine did.
    for (const auto& f : host->video().sent_frames()) sent.push_back({f.access_unit, f.idr});
    ASSERT_EQ(sent.size(), 300u);
    const auto expected = testing::reference_decode(sent, hevc);
    {
        std::lock_guard lock(pictures.mutex);
        // Comparing the whole vectors checks content, order and number together; a dropped,
        // repeated or swapped picture fails here.
        EXPECT_EQ(pictures.sums, expected);
    }
    EXPECT_EQ(latest_frame_slot().read().published - before, 300u);

    const auto m = metrics->metrics_snapshot();
    EXPECT_EQ(m.frames.submitted, 300u);
    EXPECT_EQ(m.frames.decoded, 300u);
    EXPECT_EQ(m.frames.missing, 0u);
    // With no frame missing, the engine had no cause to ask for a key frame. A request here would
    // mean that a picture had been given up somewhere.
    EXPECT_EQ(m.frames.idr_requests, 0u);
    EXPECT_EQ(m.stages_ms.decode.n, 300u);
    EXPECT_EQ(m.stages_ms.receive.n, 300u);
    ASSERT_TRUE(m.pipeline);
    EXPECT_EQ(m.pipeline->codec, hevc ? "video/x-h265" : "video/x-h264");
    EXPECT_EQ(m.pipeline->decoder_output_caps, "I420 1280x720 (FFmpeg, yazılım, 4 iş parçacığı)");
    EXPECT_EQ(stream_size(), (FrameSize{1280, 720}));

    connection->stop();
    // Stopping must also empty the slot, or a presenter would go on showing the last picture of a
    // dead session.
    EXPECT_FALSE(latest_frame_slot().read().frame);
    tessaline::core::retire_termination_thread();
}

INSTANTIATE_TEST_SUITE_P(H264AndHevc, VideoDecoderSession,
                         ::testing::Values(VideoCodec::H264, VideoCodec::Hevc),
                         [](const auto& param_info) {
                             return param_info.param == VideoCodec::Hevc ? "Hevc" : "H264";
                         });

}  // namespace
}  // namespace pelsar::stream
