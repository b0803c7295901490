// Whole video sessions from the fake host through the engine into the FFmpeg sink: every picture
// the sink publishes equals a plain decode of the host's bitstream, and the published count and
// the metrics agree; a decoder that falls behind asks for a key frame and shows the host's
// pictures again from it. The host paces its frames on the pictures the sink publishes, so no
// frame is lost to how the machine schedules the test's threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/connection.h"
#include "fake_host.h"
#include "media/decoded_frame.h"
#include "media/metrics.h"
#include "media/presenter_waker.h"
#include "media/video.h"
#include "media/video_clips.h"
#include "tessaline-common/engine_doubles.h"
#include "tessaline-common/fake_host_server.h"

namespace pelsar::stream {
namespace {

using fakehost::FakeHost;
using fakehost::FakeHostConfig;
using fakehost::VideoCodec;

// What the presenter would see: the waker's post runs on the decode thread right after each
// publish, so every picture is read before the next replaces it. Each picture is reported to the
// host (which paces on it), and one picture can hold the decode thread until it is let go.
struct Pictures {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::uint64_t> sums;
    std::function<void()> taken;  // told of each picture
    std::size_t hold_at = 0;      // this picture's post waits for let_go (0: none)
    bool holding = false;
    FrameOutlet outlet;  // the decoders' slot, waker and stream size

    std::size_t count() {
        std::lock_guard lock(mutex);
        return sums.size();
    }
    void start(std::function<void()> each, std::size_t hold = 0) {
        std::lock_guard lock(mutex);
        sums.clear();
        taken = std::move(each);
        hold_at = hold;
        holding = false;
    }
    bool wait_held(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [this] { return holding; });
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            hold_at = 0;
            holding = false;
        }
        changed.notify_all();
    }
    void stop() {
        let_go();
        std::lock_guard lock(mutex);
        taken = nullptr;
    }
};

Pictures& watch_pictures() {
    static Pictures pictures;
    static const bool made = [] {
        pictures.outlet.slot = std::make_shared<LatestFrameSlot>();
        pictures.outlet.size = std::make_shared<StreamSize>();
        pictures.outlet.waker = PresenterWaker::create(
            [](std::function<void()> task) {
                const auto latest = pictures.outlet.slot->read();
                if (latest.frame) {
                    const std::uint64_t sum = testing::frame_checksum(*latest.frame);
                    std::unique_lock lock(pictures.mutex);
                    pictures.sums.push_back(sum);
                    if (pictures.taken) pictures.taken();
                    if (pictures.sums.size() == pictures.hold_at) {
                        pictures.holding = true;
                        pictures.changed.notify_all();
                        pictures.changed.wait(lock, [] { return !pictures.holding; });
                    }
                }
                task();
                return true;
            },
            [] {});
        return true;
    }();
    (void)made;
    return pictures;
}

// Lets a held decode thread go and stops reporting to the host, before the connection stops.
struct StopWatching {
    Pictures& pictures;
    ~StopWatching() { pictures.stop(); }
};

FakeHostConfig paced_host(VideoCodec codec, int frames) {
    FakeHostConfig hc;
    for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x21 + i);
    hc.video.enabled = true;
    hc.video.codec = codec;
    hc.video.frames = frames;
    hc.video.send_fps = 60;
    hc.video.paced_window = 4;  // well inside the decode unit queue
    return hc;
}

auto connect_sink(FakeHost& host, bool hevc, std::unique_ptr<tessaline::VideoDecoder> decoder,
                  const std::shared_ptr<Journal>& journal) {
    auto callbacks = std::make_shared<RecordingCallbacks>(journal);
    return tessaline::start_stream_connection(
        tessaline::get_stream_instance(),
        tessaline::fixtures::server_information_of(
            host, {7, 1, 431, -1, tessaline::ServerType::Sunshine}, 0x101),
        testing::session_config(hevc ? 0x101 : 0x1), callbacks, callbacks, std::move(decoder),
        std::make_unique<RecordingRenderer>(journal));
}

struct VideoDecoderSession : ::testing::TestWithParam<VideoCodec> {};

TEST_P(VideoDecoderSession, PublishesTheHostsPicturesExactly) {
    if (available_cores().value_or(1) < 4) GTEST_SKIP() << "the caps name four threads";
    const bool hevc = GetParam() == VideoCodec::Hevc;
    Pictures& pictures = watch_pictures();
    auto journal = std::make_shared<Journal>();
    auto started = FakeHost::start(paced_host(GetParam(), 300));
    ASSERT_TRUE(started) << started.error();
    auto host = std::move(*started);
    pictures.start([&host] { host->video().allow_frames(1); });

    auto metrics = std::make_shared<MetricsCollector>();
    auto made = new_video_decoder(metrics, VideoBackendChoice::Auto, 1280 * 720, pictures.outlet);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->supported_formats(), 0x101u);
    const std::uint64_t before = pictures.outlet.slot->read().published;

    auto connection = connect_sink(*host, hevc, std::move(*made), journal);
    StopWatching stop_watching{pictures};
    ASSERT_TRUE(connection) << connection.error().debug();
    ASSERT_TRUE(host->wait_until([&] { return host->video().done() && pictures.count() >= 300; },
                                 std::chrono::seconds(600)))
        << pictures.count() << " pictures; " << host->video().frames_sent() << " sent, "
        << metrics->metrics_snapshot().frames.submitted << " submitted, "
        << metrics->metrics_snapshot().frames.missing << " missing, "
        << host->video().idr_requests() << " key-frame requests";

    std::vector<testing::ClipUnit> sent;
    for (const auto& f : host->video().sent_frames()) sent.push_back({f.access_unit, f.idr});
    ASSERT_EQ(sent.size(), 300u);
    const auto expected = testing::reference_decode(sent, hevc);
    {
        std::lock_guard lock(pictures.mutex);
        EXPECT_EQ(pictures.sums, expected);
    }
    EXPECT_EQ(pictures.outlet.slot->read().published - before, 300u);

    const auto m = metrics->metrics_snapshot();
    EXPECT_EQ(m.frames.submitted, 300u);
    EXPECT_EQ(m.frames.decoded, 300u);
    EXPECT_EQ(m.frames.missing, 0u);
    EXPECT_EQ(m.frames.idr_requests, 0u);
    EXPECT_EQ(host->video().idr_requests() + host->video().invalidations(), 0);
    EXPECT_EQ(m.stages_ms.decode.n, 300u);
    EXPECT_EQ(m.stages_ms.receive.n, 300u);
    ASSERT_TRUE(m.pipeline);
    EXPECT_EQ(m.pipeline->codec, hevc ? "video/x-h265" : "video/x-h264");
    EXPECT_EQ(m.pipeline->decoder_output_caps, "I420 1280x720 (FFmpeg, yazılım, 4 iş parçacığı)");
    EXPECT_EQ(pictures.outlet.size->read(), (FrameSize{1280, 720}));

    connection->stop();
    EXPECT_FALSE(pictures.outlet.slot->read().frame);
    tessaline::core::retire_termination_thread();
}

// The decode thread stops on the 30th picture while frames keep coming: once more arrive than
// the decode unit queue holds, the queue is dropped and the client asks the host for a key frame;
// from the host's answer on, every picture is the host's again. What was shown is the first 30
// pictures and then the pictures from the key frame on, nothing of the frames between.
TEST(VideoDecoderFallingBehind, AsksForAKeyFrameAndShowsTheHostsPicturesFromIt) {
    if (available_cores().value_or(1) < 4) GTEST_SKIP() << "the caps name four threads";
    constexpr std::size_t kHeld = 30;
    constexpr int kFrames = 120;
    Pictures& pictures = watch_pictures();
    auto journal = std::make_shared<Journal>();
    auto started = FakeHost::start(paced_host(VideoCodec::H264, kFrames));
    ASSERT_TRUE(started) << started.error();
    auto host = std::move(*started);
    pictures.start([&host] { host->video().allow_frames(1); }, kHeld);

    auto metrics = std::make_shared<MetricsCollector>();
    auto made = new_video_decoder(metrics, VideoBackendChoice::Auto, 1280 * 720, pictures.outlet);
    ASSERT_TRUE(made) << made.error();
    auto connection = connect_sink(*host, false, std::move(*made), journal);
    StopWatching stop_watching{pictures};
    ASSERT_TRUE(connection) << connection.error().debug();
    ASSERT_TRUE(pictures.wait_held(std::chrono::seconds(300))) << pictures.count() << " pictures";

    // One frame at a time beyond the pacing, until the client asks for recovery.
    const auto asked = [&] {
        return host->video().idr_requests() + host->video().invalidations() > 0;
    };
    for (int extra = 0; extra < 60 && !asked(); ++extra) {
        const int sent = host->video().frames_sent();
        host->video().allow_frames(1);
        ASSERT_TRUE(host->wait_until([&] { return host->video().frames_sent() > sent || asked(); },
                                     std::chrono::seconds(120)));
    }
    ASSERT_TRUE(host->wait_until(asked, std::chrono::seconds(120)))
        << "no key-frame request with the decoder held and " << host->video().frames_sent()
        << " frames sent";
    pictures.let_go();
    ASSERT_TRUE(host->wait_until([&] { return host->video().done(); }, std::chrono::seconds(600)));

    const auto frames = host->video().sent_frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrames));
    std::size_t answer = 0;  // index of the key frame that answered the request
    for (std::size_t i = kHeld; i < frames.size() && answer == 0; ++i) {
        if (frames[i].idr) answer = i;
    }
    ASSERT_GT(answer, kHeld + 15) << "the key frame came before the queue could be dropped";
    std::vector<testing::ClipUnit> sent;
    for (const auto& f : frames) sent.push_back({f.access_unit, f.idr});
    const auto reference = testing::reference_decode(sent, false);
    ASSERT_EQ(reference.size(), sent.size());
    std::vector<std::uint64_t> expected(reference.begin(), reference.begin() + kHeld);
    expected.insert(expected.end(), reference.begin() + static_cast<std::ptrdiff_t>(answer),
                    reference.end());
    ASSERT_TRUE(host->wait_until([&] { return pictures.count() >= expected.size(); },
                                 std::chrono::seconds(300)))
        << pictures.count() << " of " << expected.size() << " pictures";
    {
        std::lock_guard lock(pictures.mutex);
        EXPECT_EQ(pictures.sums, expected);
    }
    const auto m = metrics->metrics_snapshot();
    EXPECT_EQ(m.frames.submitted, expected.size());
    EXPECT_EQ(m.frames.missing, answer - kHeld);
    EXPECT_GE(journal->log_index("Video decode unit queue overflow"), 0);

    connection->stop();
    tessaline::core::retire_termination_thread();
}

INSTANTIATE_TEST_SUITE_P(H264AndHevc, VideoDecoderSession,
                         ::testing::Values(VideoCodec::H264, VideoCodec::Hevc),
                         [](const auto& param_info) {
                             return param_info.param == VideoCodec::Hevc ? "Hevc" : "H264";
                         });

}  // namespace
}  // namespace pelsar::stream
