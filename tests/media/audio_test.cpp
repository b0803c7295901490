// The audio sink with a recording device: the identification header byte for byte, decoding of
// real libopus packets, lost packets, volume and mute, the main loop's 3 s answer, and the
// playback-rate resampler measured with sox.
#include <gtest/gtest.h>
#include <opus/opus_multistream.h>

#include <cmath>
#include <deque>
#include <thread>

#include "media/audio.h"
#include "media/audio_measure.h"
#include "media/log_capture.h"
#include "media/main_loop_thread.h"
#include "media/presenter_waker.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::MainLoop;

// A device that keeps every sample it is given and reports a steady 40 ms queue (or one that
// runs dry at every resume).
struct RecordingDriver : AudioOutputDriver {
    // Keeps nothing itself: samples and counters go to the driver, so a test can still read them
    // after stop() or after another init has replaced the output. The driver must outlive its
    // outputs.
    struct Output : AudioOutput {
        RecordingDriver& d;
        explicit Output(RecordingDriver& driver) : d(driver) {}
        // The fixed figure does not react to put(), so the pacing sees a queue that neither grows
        // nor drains. The other mode reports the bytes put since the last resume.
        std::int64_t queued_bytes() override {
            return d.plays_out_on_resume ? d.pending : d.queued;
        }
        void put(const float* s, std::size_t n) override {
            d.played.insert(d.played.end(), s, s + n);
            d.pending += static_cast<std::int64_t>(n * sizeof(float));
        }
        void pause() override { ++d.pauses; }
        // The call is counted and the queue emptied before the error is returned, so a failing
        // resume also looks like a device that has run dry.
        tl::expected<void, std::string> resume() override {
            ++d.resumes;
            d.pending = 0;
            if (!d.resume_error.empty()) return tl::unexpected(d.resume_error);
            return {};
        }
    };
    std::vector<float> played;
    // One millisecond of 48 kHz stereo is 48 frames of 2 floats, 384 bytes, so 40 ms are 15360
    // bytes. With six channels the same number stands for a third of that time.
    std::int64_t queued = 40 * 384;
    // Instead: a queue of what was put that plays out at once when the device resumes.
    bool plays_out_on_resume = false;
    std::int64_t pending = 0;
    int opened = 0, pauses = 0, resumes = 0, inits = 0;
    std::string open_error;
    std::string resume_error;

    tl::expected<void, std::string> init_subsystem() override {
        ++inits;
        return {};
    }
    tl::expected<std::unique_ptr<AudioOutput>, std::string> open(int, int) override {
        if (!open_error.empty()) return tl::unexpected(open_error);
        ++opened;
        return std::make_unique<Output>(*this);
    }
    std::string driver_name() override { return "recording"; }
};

// 48 kHz with 5 ms frames.
tessaline::OpusMultistreamConfig layout(int channels, int streams, int coupled,
                                        std::array<std::uint8_t, 8> mapping) {
    tessaline::OpusMultistreamConfig c;
    c.sample_rate = 48000;
    c.channel_count = channels;
    c.streams = streams;
    c.coupled_streams = coupled;
    c.samples_per_frame = 240;
    c.mapping = mapping;
    return c;
}
tessaline::OpusMultistreamConfig stereo() {
    return layout(2, 1, 1, {0, 1});
}
// The host's 5.1: four streams, two coupled, the mapping as the engine hands it over.
tessaline::OpusMultistreamConfig surround() {
    // Two coupled streams carry coded channels 0 to 3 and two mono streams carry 4 and 5. Entry n
    // names the coded channel that feeds output n, so output 2 comes from coded channel 4, the
    // first mono stream. Encoder and decoder must share this table for channels to come back in
    // order.
    return layout(6, 4, 2, {0, 1, 4, 3, 5, 2});
}

// `packets` of 5 ms of a tone per channel, from libopus with the configuration's layout.
std::vector<std::vector<std::uint8_t>> encode_tones(const tessaline::OpusMultistreamConfig& c,
                                                    const std::vector<double>& hz, int packets,
                                                    double amplitude = 0.5) {
    int error = 0;
    OpusMSEncoder* e =
        opus_multistream_encoder_create(48000, c.channel_count, c.streams, c.coupled_streams,
                                        c.mapping.data(), OPUS_APPLICATION_AUDIO, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_multistream_encoder_ctl(e, OPUS_SET_BITRATE(64000 * c.channel_count));
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<float> pcm(240 * static_cast<std::size_t>(c.channel_count));
    for (int p = 0; p < packets; ++p) {
        // The phase runs on across packets through p * 240 + i. At 500 Hz a packet holds 2.5
        // periods, so starting each one at zero would break the wave at every boundary and spoil
        // the measured frequency.
        for (int i = 0; i < 240; ++i)
            for (int ch = 0; ch < c.channel_count; ++ch)
                pcm[static_cast<std::size_t>(i * c.channel_count + ch)] = static_cast<float>(
                    amplitude * std::sin(2 * M_PI * hz[static_cast<std::size_t>(ch)] *
                                         (p * 240 + i) / 48000.0));
        std::vector<std::uint8_t> packet(4000);
        const int n = opus_multistream_encode_float(e, pcm.data(), 240, packet.data(),
                                                    static_cast<opus_int32>(packet.size()));
        EXPECT_GT(n, 0);
        // Cut to the encoded length, so the decoder is not handed the unused rest of the buffer.
        // An encoder error becomes an empty packet after the failed expectation.
        packet.resize(static_cast<std::size_t>(std::max(n, 0)));
        out.push_back(std::move(packet));
    }
    opus_multistream_encoder_destroy(e);
    return out;
}

// `from` counts samples, not frames, so callers multiply by the channel count. An empty range
// gives 0, the same as silence, so a test for silence also has to know that something was played.
float peak(const std::vector<float>& s, std::size_t from = 0) {
    float p = 0;
    for (std::size_t i = from; i < s.size(); ++i) p = std::max(p, std::abs(s[i]));
    return p;
}

TEST(AudioRendererHead, IdentificationHeadersMatchTheGoldenBytes) {
    // After the magic come version 1, the channel count, two bytes of pre-skip, the rate in
    // little-endian order (0x80 0xBB is 48000), two bytes of gain and mapping family 0. Stereo
    // needs no mapping table and ends there, at 19 bytes.
    const std::vector<std::uint8_t> stereo_head = {'O', 'p', 'u',  's',  'H', 'e', 'a', 'd', 1, 2,
                                                   0,   0,   0x80, 0xBB, 0,   0,   0,   0,   0};
    EXPECT_EQ(opus_head(stereo()), stereo_head);
    const std::vector<std::uint8_t> surround_head = {'O', 'p', 'u', 's',  'H',  'e', 'a', 'd', 1,
                                                     6,   0,   0,   0x80, 0xBB, 0,   0,   0,   0,
                                                     1,   4,   2,   0,    1,    4,   3,   5,   2};
    EXPECT_EQ(opus_head(surround()), surround_head);
    // Out-of-range counts: 0 channels decode as mono, 10 as 8, streams cap at 255.
    auto odd = stereo();
    odd.channel_count = 0;
    EXPECT_EQ(opus_head(odd)[9], 1);
    EXPECT_EQ(opus_head(odd).size(), 19u);
    odd.channel_count = 10;
    odd.streams = 300;
    const auto wide = opus_head(odd);
    // Family 1 adds the stream count, the coupled count and one mapping byte per channel: 19 + 2 +
    // 8 is 29. The channel count has to be capped at 8 before the table is written, as `mapping`
    // has only 8 entries.
    ASSERT_EQ(wide.size(), 29u);
    EXPECT_EQ(wide[9], 8);
    EXPECT_EQ(wide[18], 1);
    EXPECT_EQ(wide[19], 255);
}

// `r` is declared last and so destroyed first, while the driver that its outputs refer to still
// exists. Tests that build one call MainLoop::get() beforehand, since the constructor takes the
// loop's poster.
struct Renderer {
    RecordingDriver driver;
    std::shared_ptr<AudioVolumeSetting> volume = std::make_shared<AudioVolumeSetting>();
    std::unique_ptr<OpusAudioRenderer> r;
    Renderer() {
        auto made = new_audio_decoder(MainLoop::instance().poster(), volume, driver);
        EXPECT_TRUE(made) << made.error();
        r = std::move(*made);
    }
};

TEST(AudioRendererDecode, StereoToneIsDecodedInterleavedAndLossIsSilence) {
    MainLoop::get();
    Renderer f;
    LogCapture log("info");
    ASSERT_EQ(f.r->init(2, 3, stereo()), 0);
    ASSERT_TRUE(f.r->output_open());
    EXPECT_EQ(log.count(" INFO stream.audio: ses: FFmpeg opus, 2 kanal, 1 akış (1 çift) → SDL"), 1u)
        << log.text();
    EXPECT_EQ(log.count(" INFO stream.audio: ses çıkışı: SDL (recording)"), 1u);
    f.volume->set(1.0, false);
    for (const auto& p : encode_tones(stereo(), {1000, 500}, 100)) f.r->play_sample(p, 0ms);
    EXPECT_EQ(f.r->packets_decoded(), 100u);
    // 100 packets of 240 frames in 2 channels are 48000 samples, half a second. The exact count
    // shows that nothing was dropped and that the steady queue caused no stretching.
    ASSERT_EQ(f.driver.played.size(), 100u * 240 * 2);
    // The reported queue does not run dry, so playback starts once and needs no second start.
    EXPECT_EQ(f.driver.resumes, 1);
    const auto left = testing::channel_frequency(f.driver.played, 2, 0, 48000);
    const auto right = testing::channel_frequency(f.driver.played, 2, 1, 48000);
    EXPECT_NEAR(left, 1000, 10);
    EXPECT_NEAR(right, 500, 5);
    EXPECT_EQ(log.count("ses: 1 paket verildi, kuyrukta ~40 ms"), 1u) << log.text();

    f.driver.played.clear();
    // An empty packet stands for a lost one. It still yields 5 ms of output, 240 * 2 samples of
    // zeros, so that later sound keeps its place in time.
    f.r->play_sample({}, 0ms);
    EXPECT_EQ(f.r->packets_lost(), 1u);
    ASSERT_EQ(f.driver.played.size(), 480u);
    EXPECT_EQ(peak(f.driver.played), 0.0f);

    // Stopped: nothing more reaches a device; the decoder stays for the next init.
    f.r->stop();
    EXPECT_FALSE(f.r->output_open());
    f.driver.played.clear();
    f.r->play_sample({}, 0ms);
    EXPECT_TRUE(f.driver.played.empty());
}

TEST(AudioRendererDecode, SurroundChannelsKeepTheHostsOrder) {
    MainLoop::get();
    Renderer f;
    ASSERT_EQ(f.r->init(6, 0x3F, surround()), 0);
    f.volume->set(1.0, false);
    // The tones lie 200 Hz apart while the tolerance is at most 13 Hz, so two swapped channels
    // cannot pass.
    const std::vector<double> tones = {300, 500, 700, 900, 1100, 1300};
    for (const auto& p : encode_tones(surround(), tones, 200, 0.3)) f.r->play_sample(p, 0ms);
    ASSERT_EQ(f.driver.played.size(), 200u * 240 * 6);
    for (int ch = 0; ch < 6; ++ch)
        EXPECT_NEAR(testing::channel_frequency(f.driver.played, 6, ch, 48000), tones[ch],
                    tones[ch] / 100)
            << "channel " << ch;
}

TEST(AudioRendererVolume, GainFollowsTheSettingFromTheNextPacketAndOnTheNextOutput) {
    MainLoop::get();
    Renderer f;
    ASSERT_EQ(f.r->init(2, 3, stereo()), 0);
    const auto packets = encode_tones(stereo(), {1000, 1000}, 60);
    struct Case {
        double volume;
        bool muted;
        float factor;
    };
    // Volumes are held to the range 0 to 1: 1.7 plays like 1.0 and -3 like 0. Mute wins over the
    // volume, as in the 0.8 case. The first entry must be at full volume, because the later ones
    // are compared with its level.
    const Case cases[] = {{1.0, false, 1.0f},
                          {0.25, false, 0.25f},
                          {1.7, false, 1.0f},
                          {0.8, true, 0.0f},
                          {-3, false, 0.0f}};
    float full = 0;
    for (const auto& c : cases) {
        f.volume->set(c.volume, c.muted);
        f.driver.played.clear();
        for (const auto& p : packets) f.r->play_sample(p, 0ms);
        // Past the decoder's start-up.
        const float level = peak(f.driver.played, 20 * 240 * 2);
        // `full` is taken once, from the first case, so 1.7 is compared with the level at 1.0 and
        // not with itself. The level leaves out 20 * 240 * 2 samples, the first 100 ms.
        if (c.factor == 1.0f && full == 0) full = level;
        EXPECT_NEAR(level, full * c.factor, 0.01) << c.volume << (c.muted ? " muted" : "");
    }
    // With a decoder that gave only silence, `full` would be 0 and the comparisons above would all
    // hold. The tone was encoded at 0.5.
    ASSERT_GT(full, 0.4f);
    // The setting holds for the next output.
    f.volume->set(0.25, false);
    // The volume was changed before this init, so the new output has to pick up the stored setting
    // and not begin at full level.
    ASSERT_EQ(f.r->init(2, 3, stereo()), 0);
    f.driver.played.clear();
    for (const auto& p : packets) f.r->play_sample(p, 0ms);
    EXPECT_NEAR(peak(f.driver.played, 20 * 240 * 2), full * 0.25f, 0.01);
    f.volume->set(1.0, true);
    ASSERT_EQ(f.r->init(2, 3, stereo()), 0);
    f.driver.played.clear();
    for (const auto& p : packets) f.r->play_sample(p, 0ms);
    // Measured from the first sample, without skipping the start-up: a muted output must not let
    // even its first packet through.
    EXPECT_EQ(peak(f.driver.played), 0.0f);
}

// Two outputs side by side, each with its own volume setting and driver: the first's start
// leaves the second's subsystem to be started by the second, and muting one leaves the other loud.
TEST(AudioRendererOwners, TwoOutputsKeepTheirOwnVolumeAndSubsystem) {
    MainLoop::get();
    Renderer loud, muted;
    ASSERT_EQ(loud.r->init(2, 3, stereo()), 0);
    // A repeated init finds the subsystem ready, which is why `inits` stays at 1.
    ASSERT_EQ(loud.r->init(2, 3, stereo()), 0);
    EXPECT_EQ(loud.driver.inits, 1);
    EXPECT_TRUE(loud.driver.subsystem_ready());
    // Readiness is kept per driver: the first renderer's start must not make the second one skip
    // its own.
    EXPECT_FALSE(muted.driver.subsystem_ready());
    ASSERT_EQ(muted.r->init(2, 3, stereo()), 0);
    EXPECT_EQ(muted.driver.inits, 1);
    ASSERT_TRUE(muted.r->output_open());

    muted.volume->set(1.0, true);
    for (const auto& p : encode_tones(stereo(), {1000, 1000}, 60)) {
        loud.r->play_sample(p, 0ms);
        muted.r->play_sample(p, 0ms);
    }
    EXPECT_GT(peak(loud.driver.played, 20 * 240 * 2), 0.4f);
    // The peak of an empty recording is 0 too, so this makes sure that zeros were really written.
    ASSERT_FALSE(muted.driver.played.empty());
    EXPECT_EQ(peak(muted.driver.played), 0.0f);
}

TEST(AudioRendererInit, MainLoopThatDoesNotAnswerLeavesTheStreamSilent) {
    MainLoop& loop = MainLoop::get();
    // The loop object is shared with other tests, so `answering` has to be true again before this
    // one ends.
    loop.answering = false;
    Renderer f;
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    // Having no sound output is not an init failure: it returns 0 and the stream goes on without
    // audio.
    EXPECT_EQ(f.r->init(2, 3, stereo()), 0);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, 3s);
    // The upper bound leaves no room for a second 3 s wait within the same init.
    EXPECT_LT(waited, 4s);
    EXPECT_FALSE(f.r->output_open());
    EXPECT_FALSE(f.driver.subsystem_ready());
    EXPECT_EQ(log.count(" WARN stream.audio: SDL ses alt sistemi kurulamadı: ana iş parçacığı "
                        "yanıt vermedi"),
              1u)
        << log.text();
    // Decodes and discards.
    for (const auto& p : encode_tones(stereo(), {1000, 1000}, 5)) f.r->play_sample(p, 0ms);
    EXPECT_EQ(f.r->packets_decoded(), 5u);
    EXPECT_TRUE(f.driver.played.empty());
    // The loop answers again: the next init starts the subsystem and opens the output.
    loop.answering = true;
    EXPECT_EQ(f.r->init(2, 3, stereo()), 0);
    EXPECT_TRUE(f.r->output_open());
    EXPECT_TRUE(f.driver.subsystem_ready());
    // Once ready, the subsystem is not started again.
    const int inits = f.driver.inits;
    EXPECT_EQ(f.r->init(2, 3, stereo()), 0);
    EXPECT_EQ(f.driver.inits, inits);
}

TEST(AudioRendererPacing, FailedResumeIsLoggedOnceAndThePacingGoesOn) {
    MainLoop::get();
    Renderer f;
    f.driver.resume_error = "device busy";
    f.driver.plays_out_on_resume = true;  // refill, resume, run dry, pause, refill ...
    ASSERT_EQ(f.r->init(2, 3, stereo()), 0);
    // Created after init, so the capture holds only what playing the packets logs.
    LogCapture log;
    for (const auto& p : encode_tones(stereo(), {1000, 1000}, 40)) f.r->play_sample(p, 0ms);
    // A second resume shows that the pacing tried again after the error, and the single warning
    // below shows that repeated failures do not fill the log.
    EXPECT_GE(f.driver.resumes, 2);
    EXPECT_GE(f.driver.pauses, 1);
    EXPECT_EQ(f.driver.played.size(), 40u * 240 * 2);  // every packet still queued
    EXPECT_GE(f.r->playout().underruns(), 1u);
    EXPECT_EQ(log.count(" WARN stream.audio: ses çıkışı başlatılamadı: device busy"), 1u)
        << log.text();
}

// Two kinds of failure: without a device init returns 0 and the stream stays silent, while a
// decoder that cannot be opened makes init return -1.
TEST(AudioRendererInit, FailedOutputRunsSilentAndBrokenHeaderFailsInit) {
    MainLoop::get();
    Renderer f;
    f.driver.open_error = "no device";
    LogCapture log;
    EXPECT_EQ(f.r->init(2, 3, stereo()), 0);
    EXPECT_FALSE(f.r->output_open());
    EXPECT_EQ(log.count(" WARN stream.audio: ses çıkışı açılamadı (no device); yayın sessiz sürer"),
              1u)
        << log.text();
    // A layout FFmpeg refuses: more coupled streams than streams.
    auto bad = surround();
    bad.coupled_streams = 5;
    EXPECT_EQ(f.r->init(6, 0x3F, bad), -1);
    EXPECT_EQ(log.count(" WARN stream.audio: FFmpeg Opus çözücüsü açılamadı: avcodec_open2: FFmpeg "
                        "hatası "),
              1u)
        << log.text();
    f.r->play_sample(std::vector<std::uint8_t>{1, 2, 3}, 0ms);  // no decoder: ignored
    EXPECT_EQ(f.r->packets_decoded(), 0u);
}

TEST(AudioRendererResampler, RatioShortensTheStreamAndRaisesThePitch) {
    PlaybackResampler resampler;
    resampler.configure(48000, 2);
    resampler.set_ratio(1.01f);
    std::vector<float> in(240 * 2), out;
    const int packets = 2000;  // 10 s of 5 ms packets
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < 240; ++i) {
            const float v =
                static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * (p * 240 + i) / 48000.0));
            in[static_cast<std::size_t>(2 * i)] = in[static_cast<std::size_t>(2 * i + 1)] = v;
        }
        auto made = resampler.process(in);
        // Copied at once, because process() returns a view and the buffers behind it are reused
        // for the next packet.
        out.insert(out.end(), made.begin(), made.end());
    }
    const double frames = static_cast<double>(out.size() / 2);
    // A packet of 240 frames shrinks to about 237.6. Rounding each to 238 would add some 750
    // frames over 2000 packets, more than the 475 allowed here, so the fraction has to carry over
    // between calls.
    EXPECT_NEAR(frames, 480000 / 1.01, 480000 / 1.01 * 0.001);
    // The pitch rises by the same ratio, from 1000 to 1010 Hz. The tolerance is about 5 Hz, so an
    // unchanged tone fails.
    EXPECT_NEAR(testing::channel_frequency(out, 2, 0, 48000), 1010, 10.1 * 0.5);
    // At 1.0 the samples pass as they are.
    resampler.set_ratio(1.0f);
    auto same = resampler.process(in);
    // The same pointer means that nothing was copied; such a result is valid only as long as the
    // caller's buffer.
    EXPECT_EQ(same.data(), in.data());
}

}  // namespace
}  // namespace pelsar::stream
