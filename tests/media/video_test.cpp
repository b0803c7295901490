// The video sink over real libx264/libx265 output: backend choice by size and pinned CPUs,
// set-up and formats, pictures against a plain decode, key-frame requests with a clock of the
// test's own, skipped formats, the mailbox and the end of the summary thread.
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <functional>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "base/thread_names.h"
#include "media/decoded_frame.h"
#include "media/log_capture.h"
#include "media/metrics.h"
#include "media/presenter_waker.h"
#include "media/video.h"
#include "media/video_clips.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
using testing::ClipSpec;
using testing::decode_unit;
using testing::LogCapture;
using Time = std::chrono::steady_clock::time_point;

// Restricts the process to `count` of the CPUs it may use now, for one scope.
class PinnedCpus {
  public:
    // Keeps the lowest-numbered allowed CPUs: from {2, 3, 5} a count of 2 pins to {2, 3}, while a
    // count of 4 finds only three, changes nothing and leaves ok_ false. Pid 0 means the calling
    // thread, and threads it starts afterwards inherit the mask. The old mask is read first
    // because the destructor puts it back.
    explicit PinnedCpus(unsigned count) {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        unsigned taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &pinned);
                ++taken;
            }
        }
        ok_ = taken == count && sched_setaffinity(0, sizeof(pinned), &pinned) == 0;
    }
    ~PinnedCpus() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    bool ok() const { return ok_; }

  private:
    cpu_set_t saved_;
    // Must be checked before a test relies on the CPU count, since a failed pin leaves the thread
    // on its former CPUs.
    bool ok_ = false;
};

bool render_node_present() {
    std::error_code ec;
    // With the error code a missing /dev/dri gives an empty range instead of an exception, and the
    // answer is false. The rfind from position 0 is a prefix test: renderD128 matches, card0 does
    // not.
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

// The summary threads alive now; each is named as soon as it is made.
int summary_threads() {
    return pelsar::testing::threads_named("pelsar-video-summary");
}

// A decoder with a clock the test moves.
struct DecoderFixture {
    std::shared_ptr<MetricsCollector> metrics = std::make_shared<MetricsCollector>();
    std::shared_ptr<LatestFrameSlot> slot = std::make_shared<LatestFrameSlot>();
    std::shared_ptr<StreamSize> size = std::make_shared<StreamSize>();
    // Stands still until a test adds to it, so the intervals the decoder measures with it are
    // exact.
    Time now = Time{} + 1h;
    // Declared last so that it is destroyed first, while the clock above, which it reads through
    // the captured this, still exists. For the same reason a fixture must not be moved once built.
    std::unique_ptr<FfmpegVideoDecoder> decoder;

    explicit DecoderFixture(VideoBackendChoice choice = VideoBackendChoice::Software,
                            std::shared_ptr<PresenterWaker> waker = nullptr) {
        auto made = new_video_decoder(metrics, choice, 320 * 240, {slot, std::move(waker), size},
                                      [this] { return now; });
        // An ASSERT cannot be used in a constructor because it returns a value-less result from
        // the function; after a failure here decoder stays null.
        EXPECT_TRUE(made) << made.error();
        if (made) decoder = std::move(*made);
    }
    // A failed ASSERT leaves only this helper, and the calling test goes on.
    void set_up(tessaline::VideoFormat format, int width = 320, int height = 240) {
        ASSERT_EQ(decoder->setup({format, width, height, 60}), 0);
    }
};

// An explicit choice wins over size and cores, as the first two rows show. Auto takes software
// just when both conditions hold: at most 1920 × 1080 = 2073600 pixels and at least 4 cores. The
// last two rows break one condition each, and 16 cores do not make up for 2304000 pixels.
TEST(VideoDecoderBackend, ChoiceTable) {
    struct Case {
        VideoBackendChoice choice;
        std::uint32_t pixels;
        unsigned cores;
        bool hardware;
        const char* reason;
    };
    const Case cases[] = {
        {VideoBackendChoice::Hardware, 640 * 480, 16, true, "PELSAR_VIDEO_BACKEND=ffmpeg-hw"},
        {VideoBackendChoice::Software, 3840 * 2160, 1, false, "PELSAR_VIDEO_BACKEND=ffmpeg-sw"},
        {VideoBackendChoice::Auto, 1920 * 1080, 4, false, "1080p ve altı, 4 çekirdek"},
        {VideoBackendChoice::Auto, 1920 * 1080, 3, true, "3 çekirdek"},
        {VideoBackendChoice::Auto, 1920 * 1200, 16, true, "1080p üstü (2304000 piksel)"},
    };
    for (const auto& c : cases) {
        auto pick = pick_video_backend(c.choice, c.pixels, c.cores);
        EXPECT_EQ(pick.hardware, c.hardware) << c.reason;
        EXPECT_EQ(pick.reason, c.reason);
    }
}

// Only the row with 4 CPUs at 1080 lines picks software outright. The other rows pick hardware,
// find no device and fall back, which is why their reason keeps the cause of the first pick and
// gains a suffix. Threads follow the pinned CPUs, and slices equal the threads except with one
// thread, where no slice count is given.
TEST(VideoDecoderBackend, PinnedCpusDecideNameSlicesAndReason) {
    if (render_node_present()) GTEST_SKIP() << "a VAAPI device would open here";
    struct Case {
        unsigned cpus;
        std::uint32_t width, height;
        const char* name;
        std::optional<std::uint32_t> slices;
        const char* reason;
    };
    const Case cases[] = {
        {1, 1920, 1080, "yazılım, 1 iş parçacığı", std::nullopt, "1 çekirdek; vaapi açılamadı"},
        {3, 1920, 1080, "yazılım, 3 iş parçacığı", 3, "3 çekirdek; vaapi açılamadı"},
        {4, 1920, 1080, "yazılım, 4 iş parçacığı", 4, "1080p ve altı, 4 çekirdek"},
        {1, 1920, 1200, "yazılım, 1 iş parçacığı", std::nullopt,
         "1080p üstü (2304000 piksel); vaapi açılamadı"},
        {3, 1920, 1200, "yazılım, 3 iş parçacığı", 3,
         "1080p üstü (2304000 piksel); vaapi açılamadı"},
        {4, 1920, 1200, "yazılım, 4 iş parçacığı", 4,
         "1080p üstü (2304000 piksel); vaapi açılamadı"},
    };
    for (const auto& c : cases) {
        // The pin has to come before the decoder is made, as the CPU count is taken from the
        // affinity in force then. Being declared first, it is also undone last, after the decoder
        // is gone.
        PinnedCpus pin(c.cpus);
        ASSERT_TRUE(pin.ok()) << "cannot pin to " << c.cpus << " CPUs";
        LogCapture log;
        // The null waker and size are enough because this decoder is never set up and publishes no
        // picture.
        auto made = new_video_decoder(std::make_shared<MetricsCollector>(),
                                      VideoBackendChoice::Auto, c.width * c.height,
                                      {std::make_shared<LatestFrameSlot>(), nullptr, nullptr});
        ASSERT_TRUE(made) << made.error();
        auto& d = **made;
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.height));
        EXPECT_EQ(d.decoder_name(), c.name);
        EXPECT_EQ(d.slices(), c.slices);
        EXPECT_EQ(d.reason(), c.reason);
        EXPECT_FALSE(d.hardware());
        auto caps = d.capabilities();
        ASSERT_TRUE(caps);
        // What the host is told must agree with the decoder's own slice count, or frames would be
        // cut for a different number of threads.
        EXPECT_EQ(caps->slices_per_frame, c.slices);
        EXPECT_FALSE(caps->rfi_h264 || caps->rfi_hevc || caps->rfi_av1 || caps->pull_renderer ||
                     caps->direct_submit);
        EXPECT_EQ(
            log.count(std::string("video çözücü seçildi: FFmpeg (") + c.name + ") — " + c.reason),
            1u)
            << log.text();
    }
}

TEST(VideoDecoderBackend, HardwareFallsBackToSoftwareWithoutADevice) {
    if (render_node_present()) GTEST_SKIP() << "a VAAPI device would open here";
    // The capture starts before the fixture because the warning is logged while the decoder is
    // being made.
    LogCapture log;
    DecoderFixture f(VideoBackendChoice::Hardware);
    EXPECT_FALSE(f.decoder->hardware());
    EXPECT_EQ(f.decoder->reason(), "PELSAR_VIDEO_BACKEND=ffmpeg-hw; vaapi açılamadı");
    EXPECT_EQ(f.decoder->decoder_name().rfind("yazılım, ", 0), 0u);
    // The line is matched in two parts, since the error text between the brackets depends on the
    // system.
    EXPECT_EQ(log.count(" WARN stream.video: FFmpeg: vaapi aygıtı açılamadı ("), 1u) << log.text();
    EXPECT_EQ(log.count("), yazılım decode"), 1u);
}

TEST(VideoDecoderSetup, AcceptsH264AndHevcAndRefusesOtherFormatsByName) {
    DecoderFixture f;
    EXPECT_EQ(f.decoder->supported_formats(), 0x101u);
    LogCapture log;
    EXPECT_EQ(f.decoder->setup({tessaline::VideoFormat::H265Main10, 1280, 720, 60}), -1);
    EXPECT_EQ(log.count(" WARN stream.video: FFmpeg: desteklenmeyen video formatı H265Main10"), 1u)
        << log.text();
    EXPECT_EQ(f.size->read(), (FrameSize{1280, 720}));  // stored before the format is checked
    // Without a context units are accepted and ignored.
    auto clip = testing::encode_clip({});
    EXPECT_EQ(f.decoder->submit_decode_unit(decode_unit(clip[0], 1)), 0);
    EXPECT_EQ(f.metrics->metrics_snapshot().frames.submitted, 0u);

    // Set up twice with no stop between: size, codec and pipeline must all be those of the later
    // call.
    f.set_up(tessaline::VideoFormat::H265, 640, 360);
    f.set_up(tessaline::VideoFormat::H264, 320, 240);
    EXPECT_EQ(f.size->read(), (FrameSize{320, 240}));
    auto pipeline = f.metrics->metrics_snapshot().pipeline;
    ASSERT_TRUE(pipeline);
    EXPECT_EQ(pipeline->codec, "video/x-h264");
    EXPECT_EQ(pipeline->decoder, "ffmpeg (" + f.decoder->decoder_name() + ")");
    EXPECT_EQ(pipeline->sink, "SDL");
    EXPECT_EQ(pipeline->redraw_rate, 60u);
    EXPECT_EQ(log.count(" INFO stream.video: video pipeline: video/x-h264 320x240@60 → ffmpeg ("),
              1u);
}

// The parameter is true for HEVC and false for H.264.
struct VideoDecoderCodecs : ::testing::TestWithParam<bool> {};

// Submits one unit at a time and reads the slot straight after, so each picture is summed before
// the next can replace it. The list of sums must then match the plain decode in content, order and
// length.
TEST_P(VideoDecoderCodecs, PicturesEqualAPlainDecodeAndFeedTheMetrics) {
    const bool hevc = GetParam();
    ClipSpec spec;
    spec.hevc = hevc;
    spec.frames = 40;
    // Reaches only the H.264 clip; encode_clip does not pass a slice count to x265.
    spec.slices = 4;
    auto clip = testing::encode_clip(spec);
    ASSERT_EQ(clip.size(), 40u);
    const auto expected = testing::reference_decode(clip, hevc);

    DecoderFixture f;
    f.set_up(hevc ? tessaline::VideoFormat::H265 : tessaline::VideoFormat::H264);
    LogCapture log("info");
    std::vector<std::uint64_t> published;
    const auto before = f.slot->read().published;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        ASSERT_EQ(f.decoder->submit_decode_unit(decode_unit(clip[i], static_cast<int>(i + 1))), 0);
        auto latest = f.slot->read();
        // The slot's count has not moved past the pictures already collected, so this unit gave
        // none. The final comparison would then fail on the length.
        if (latest.published - before == published.size()) continue;
        ASSERT_TRUE(latest.frame);
        // The id is the presentation time in nanoseconds: the first unit has number 1, so 16667 µs
        // becomes 16667000. This also ties the picture to the unit just submitted, so one that
        // came a unit late would fail.
        EXPECT_EQ(latest.frame->frame_id(), 16667LL * 1000 * static_cast<long long>(i + 1));
        published.push_back(testing::frame_checksum(*latest.frame));
    }
    EXPECT_EQ(published, expected);
    const auto m = f.metrics->metrics_snapshot();
    EXPECT_EQ(m.frames.submitted, 40u);
    EXPECT_EQ(m.frames.decoded, 40u);
    EXPECT_EQ(m.stages_ms.decode.n, 40u);
    EXPECT_EQ(m.stages_ms.host.n, 40u);
    // Every unit carries the same 2000 µs and 300 µs from decode_unit, so the medians are exact.
    EXPECT_DOUBLE_EQ(m.stages_ms.host.p50, 2.0);
    EXPECT_DOUBLE_EQ(m.stages_ms.receive.p50, 0.3);
    ASSERT_TRUE(m.pipeline && m.pipeline->decoder_output_caps);
    EXPECT_EQ(*m.pipeline->decoder_output_caps,
              "I420 320x240 (FFmpeg, " + f.decoder->decoder_name() + ")");
    EXPECT_EQ(m.pipeline->gpu_memory, false);
    EXPECT_EQ(log.count("decoder → sink caps: I420 320x240"), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(H264AndHevc, VideoDecoderCodecs, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Hevc" : "H264"; });

// An answer of -1 asks the host for a key frame and 0 does not. After the error, units are skipped
// until an IDR frame arrives, and while skipping the request is repeated once 200 ms have passed
// since the last one. The limit is inclusive: 199 ms stays quiet, 200 ms asks.
TEST(VideoDecoderIdr, FailedUnitsAskForAKeyFrameAtMostOncePer200Ms) {
    ClipSpec spec;
    spec.frames = 12;
    // Frame 9 is the recovery point; frames 3 to 8 depend on earlier ones and are there to be
    // skipped.
    spec.idr_frames = {0, 9};
    auto clip = testing::encode_clip(spec);
    ASSERT_EQ(clip.size(), 12u);
    ASSERT_TRUE(clip[9].idr);
    DecoderFixture f;
    f.set_up(tessaline::VideoFormat::H264);
    LogCapture log;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(f.decoder->submit_decode_unit(decode_unit(clip[i], i + 1)), 0);

    // A unit the decoder rejects: a slice of a picture parameter set it never saw.
    testing::ClipUnit broken{{0, 0, 0, 1, 0x41, 0x9f, 0xff, 0xff, 0xff, 0xff, 0x00}, false};
    struct Step {
        testing::ClipUnit unit;
        std::chrono::milliseconds advance;
        std::int32_t answer;
    };
    const Step steps[] = {
        {broken, 0ms, -1},                        // the error asks at once
        {clip[3], 50ms, 0},                       // skipped, 50 ms after the request
        {clip[4], 149ms, 0},                      // 199 ms
        {clip[5], 1ms, -1},                       // 200 ms: asks again
        {clip[6], 100ms, 0},                      // skipped
        {clip[7], 300ms, -1},                     // skipped, asks
        {clip[8], 0ms, 0},    {clip[9], 0ms, 0},  // the IDR frame decodes
        {clip[10], 0ms, 0},
    };
    // The broken unit takes number 4 after the three good ones, so clip[3] goes in as number 5.
    int number = 4;
    for (const auto& s : steps) {
        // The clock moves before the unit is submitted, so a row's advance is the time since the
        // row above. clip[7] therefore comes 100 + 300 = 400 ms after the second request.
        f.now += s.advance;
        EXPECT_EQ(f.decoder->submit_decode_unit(decode_unit(s.unit, number)), s.answer)
            << "unit " << number;
        ++number;
    }
    const auto m = f.metrics->metrics_snapshot();
    // The broken unit, clip[5] and clip[7] asked.
    EXPECT_EQ(m.frames.idr_requests, 3u);
    EXPECT_EQ(m.frames.dropped_awaiting_idr, 6u);  // clip[3] to clip[8]
    EXPECT_EQ(m.frames.decoded, 5u);               // three before, the IDR frame and the next
    EXPECT_GE(log.count(" WARN stream.video: FFmpeg avcodec_send_packet: "), 1u) << log.text();
    // The error total stays at 1 because skipped units add no decode errors.
    EXPECT_EQ(log.count("(toplam 1 hata)"), 1u);
}

// The units decode without error, but their pixel format cannot be published. The answer stays 0
// and no key frame is requested, since a new key frame would have the same format.
TEST(VideoDecoderFormat, TenBitPicturesAreSkippedWithOneWarning) {
    ClipSpec spec;
    spec.ten_bit = true;
    spec.frames = 5;
    auto clip = testing::encode_clip(spec);
    ASSERT_EQ(clip.size(), 5u);
    DecoderFixture f;
    f.set_up(tessaline::VideoFormat::H264);
    LogCapture log;
    const auto before = f.slot->read().published;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(f.decoder->submit_decode_unit(decode_unit(clip[i], i + 1)), 0);
    EXPECT_EQ(f.slot->read().published, before);
    EXPECT_EQ(f.metrics->metrics_snapshot().frames.idr_requests, 0u);
    // The number is built from the header's constant, so the expected text follows the FFmpeg the
    // test is compiled against.
    EXPECT_EQ(log.count(" WARN stream.video: FFmpeg: desteklenmeyen kare biçimi (AVPixelFormat " +
                        std::to_string(AV_PIX_FMT_YUV420P10LE) + "); kareler atlanıyor"),
              1u)
        << log.text();
}

TEST(VideoDecoderStop, EmptiesTheSlotAndEndsTheSummaryThread) {
    auto clip = testing::encode_clip({});
    DecoderFixture f;
    f.set_up(tessaline::VideoFormat::H264);
    EXPECT_TRUE(f.decoder->summary_running());
    // The count is by thread name, so it is exact only while no other decoder that has been set up
    // is alive.
    EXPECT_EQ(summary_threads(), 1);
    ASSERT_EQ(f.decoder->submit_decode_unit(decode_unit(clip[0], 1)), 0);
    ASSERT_TRUE(f.slot->read().frame);
    // Stopping must both release the published picture and end the thread before it returns, as
    // the checks follow without waiting.
    f.decoder->stop();
    EXPECT_FALSE(f.slot->read().frame);
    EXPECT_FALSE(f.decoder->summary_running());
    EXPECT_EQ(summary_threads(), 0);
    // A second set-up starts a new summary; dropping the decoder ends it too.
    f.set_up(tessaline::VideoFormat::H264);
    EXPECT_EQ(summary_threads(), 1);
    f.decoder.reset();
    EXPECT_EQ(summary_threads(), 0);
}

// The values differ from one another so that swapped fields would show. Most numbers print with
// one decimal and submit with two, so 0.011 gives 0.01 and 9.96 gives 10.0. 3.25 and 7.25 are
// exact in binary and, as ties, round to the even digit: 3.2 and 7.2.
TEST(VideoDecoderSummary, LineCarriesTheSnapshotInOrder) {
    MetricsSummary s;
    s.duration_s = 12.34;
    s.frames.decoded = 700;
    s.frames.decoded_per_second = 59.94;
    s.stages_ms.host.p50 = 2;
    s.stages_ms.receive.p50 = 0.31;
    s.stages_ms.queue.p50 = 0.12;
    s.stages_ms.submit.p50 = 0.011;
    s.stages_ms.decode.p50 = 3.25;
    s.stages_ms.client_total.p50 = 4.5;
    s.stages_ms.client_total.p95 = 9.96;
    // The line prints the last three values in reverse, 3.0, 7.2 and 5.0, after the 21.5; the 60
    // does not appear in it.
    s.recent = {60, 21.5, 5, 7.25, 3};
    s.frames.dropped_awaiting_idr = 4;
    s.frames.missing = 2;
    s.frames.dropped_in_decoder = 1;
    EXPECT_EQ(video_summary_line(s),
              "12.3 sn, 700 kare (59.9/sn) | host 2.0 | receive 0.3 | queue 0.1 | submit 0.01 | "
              "decode 3.2 | istemci toplam p50 4.5 p95 10.0 ms | anlık gösterge 21.5 ms (decode "
              "3.0, sunum 7.2, ağ 5.0) | atlanan 4 (idr bekleme), eksik 2, decoder'da düşen 1");
}

}  // namespace
// Two decoders in one process: each hands its pictures to the slot and the waker it was given.
TEST(VideoDecoderOutlet, PicturesAndSizeGoToTheDecodersOwnOutlet) {
    auto clip = testing::encode_clip({});
    // Declared before the wakers and decoders, so the queues that the posting lambdas refer to
    // outlive them.
    std::vector<std::function<void()>> posted[2];
    std::shared_ptr<PresenterWaker> wakers[2];
    for (int i = 0; i < 2; ++i)
        wakers[i] = PresenterWaker::create(
            [&posted, i](std::function<void()> task) {
                // Tasks are only kept and never run, so the queue length shows which waker was
                // used without any step taking place.
                posted[i].push_back(std::move(task));
                return true;
            },
            [] {});
    DecoderFixture first(VideoBackendChoice::Software, wakers[0]);
    DecoderFixture second(VideoBackendChoice::Software, wakers[1]);
    first.set_up(tessaline::VideoFormat::H264);
    // A size unlike the first decoder's, so a write to the wrong outlet would be seen.
    second.set_up(tessaline::VideoFormat::H264, 640, 360);
    EXPECT_EQ(first.size->read(), (FrameSize{320, 240}));
    EXPECT_EQ(second.size->read(), (FrameSize{640, 360}));

    ASSERT_EQ(first.decoder->submit_decode_unit(decode_unit(clip[0], 1)), 0);
    // The fixture's slot is new, so the count can be compared with 1 directly, with no earlier
    // value to subtract.
    EXPECT_EQ(first.slot->read().published, 1u);
    EXPECT_TRUE(first.slot->read().frame);
    EXPECT_EQ(second.slot->read().published, 0u);
    EXPECT_EQ(posted[0].size(), 1u);
    EXPECT_TRUE(posted[1].empty());

    // Dropping the second leaves the first's picture alone.
    second.decoder.reset();
    EXPECT_TRUE(first.slot->read().frame);
}

}  // namespace pelsar::stream
