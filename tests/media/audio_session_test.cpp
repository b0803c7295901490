// The fake host's tones through the whole engine into SDL's disk driver, which records what the
// device plays as raw floats in real time (silence while paused or run dry); sox measures each
// channel's frequency and peak over the whole tone with those silences taken out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/connection.h"
#include "fake_host.h"
#include "media/audio.h"
#include "media/audio_measure.h"
#include "media/main_loop_thread.h"
#include "media/video_clips.h"
#include "tessaline-common/engine_doubles.h"
#include "tessaline-common/fake_host_server.h"

namespace pelsar::stream {
namespace {

using namespace std::chrono_literals;
using fakehost::AudioPlan;
using fakehost::FakeHost;
using fakehost::FakeHostConfig;

// SDL's device, as the test sees it: bytes still queued, and whether the pacing has it paused.
class WatchedOutput final : public AudioOutput {
  public:
    explicit WatchedOutput(std::unique_ptr<AudioOutput> sdl) : sdl_(std::move(sdl)) {}
    std::int64_t queued_bytes() override { return sdl_->queued_bytes(); }
    void put(const float* samples, std::size_t count) override { sdl_->put(samples, count); }
    void pause() override {
        sdl_->pause();
        paused_.store(true);
    }
    tl::expected<void, std::string> resume() override {
        auto resumed = sdl_->resume();
        paused_.store(false);
        return resumed;
    }
    bool paused() const { return paused_.load(); }

  private:
    std::unique_ptr<AudioOutput> sdl_;
    std::atomic<bool> paused_{true};  // opened paused
};

class WatchedDriver final : public AudioOutputDriver {
  public:
    tl::expected<void, std::string> init_subsystem() override {
        return sdl_audio_driver().init_subsystem();
    }
    tl::expected<std::unique_ptr<AudioOutput>, std::string> open(int rate, int channels) override {
        auto opened = sdl_audio_driver().open(rate, channels);
        if (!opened) return opened;
        auto watched = std::make_unique<WatchedOutput>(std::move(*opened));
        output_.store(watched.get());
        return watched;
    }
    std::string driver_name() override { return sdl_audio_driver().driver_name(); }
    // True once the open device has nothing more to play: its queue is empty, or the pacing
    // paused it to refill (a tail shorter than the refill stays unplayed).
    bool idle() {
        WatchedOutput* output = output_.load();
        return output != nullptr && (output->paused() || output->queued_bytes() == 0);
    }

  private:
    std::atomic<WatchedOutput*> output_{nullptr};
};

// The renderer, passing on what the engine hands it and keeping the last packet it has played.
class WatchedRenderer final : public tessaline::AudioRenderer {
  public:
    explicit WatchedRenderer(std::unique_ptr<OpusAudioRenderer> sink) : sink_(std::move(sink)) {}
    std::int32_t init(std::uint8_t channel_count, std::uint16_t channel_mask,
                      const tessaline::OpusMultistreamConfig& config) override {
        return sink_->init(channel_count, channel_mask, config);
    }
    void start() override { sink_->start(); }
    void stop() override { sink_->stop(); }
    void play_sample(std::span<const std::uint8_t> packet,
                     std::chrono::milliseconds timestamp) override {
        sink_->play_sample(packet, timestamp);
        {
            std::lock_guard lock(mutex_);
            if (played_++ == 0) first_.assign(packet.begin(), packet.end());
            last_.assign(packet.begin(), packet.end());
        }
        changed_.notify_all();
    }
    std::pair<std::uint32_t, std::uint16_t> audio_configuration() override {
        return sink_->audio_configuration();
    }
    bool last_played(const fakehost::Bytes& packet) {
        std::lock_guard lock(mutex_);
        return last_ == packet;
    }

    // Holds the host while this renderer is more than a few packets behind what it was sent, so
    // a starved renderer never meets the engine's decode queue bound (which drops the backlog by
    // design). A renderer that does not move for a while lets one packet go.
    void keep_up(const fakehost::AudioRecord& so_far) {
        constexpr std::size_t kLead = 16;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (played_ == 0) return;  // still in the resync period
            const auto first = std::find_if(so_far.packets.begin(), so_far.packets.end(),
                                            [&](const auto& p) { return p.opus == first_; });
            const auto offset = static_cast<std::size_t>(first - so_far.packets.begin());
            const std::size_t played = played_;
            if (played + offset + kLead >= so_far.packets.size()) return;
            if (!changed_.wait_for(lock, 200ms, [&] { return played_ != played; })) return;
        }
    }

  private:
    std::unique_ptr<OpusAudioRenderer> sink_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t played_ = 0;
    fakehost::Bytes first_;
    fakehost::Bytes last_;
};

struct AudioRendererPlayback : ::testing::Test {
    std::string recording = (std::filesystem::temp_directory_path() /
                             ("pelsar-disk-audio-" + std::to_string(::getpid()) + ".f32"))
                                .string();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>(journal);
    std::unique_ptr<FakeHost> host;
    std::shared_ptr<AudioVolumeSetting> volume = std::make_shared<AudioVolumeSetting>();

    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", recording.c_str(), 1);
        testing::MainLoop::get();
        FakeHostConfig hc;
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x11 * i);
        auto started = FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
    }
    void TearDown() override {
        tessaline::core::retire_termination_thread();
        std::filesystem::remove(recording);
    }

    // One stream of `seconds` of tones; what the device played, from its first to its last
    // audible sample.
    std::vector<float> play(int channels, std::vector<double> tones, double seconds = 2) {
        const tessaline::ServerInformation server = tessaline::fixtures::server_information_of(
            *host, {7, 1, 431, -1, tessaline::ServerType::Sunshine});
        auto config = testing::session_config(0x1);
        config.audio_channel_count = static_cast<std::uint32_t>(channels);
        config.audio_channel_mask = channels == 6 ? 0x3F : 0x3;
        WatchedDriver device;
        auto renderer = new_audio_decoder(testing::MainLoop::instance().poster(), volume, device);
        EXPECT_TRUE(renderer) << renderer.error();
        if (!renderer) return {};
        auto watched = std::make_unique<WatchedRenderer>(std::move(*renderer));
        WatchedRenderer* sink = watched.get();
        // The host streams to whoever pinged last; the previous stream's client must not be it.
        const std::size_t earlier_pings = host->audio().pings().size();
        auto connection = tessaline::start_stream_connection(
            tessaline::get_stream_instance(), server, config, callbacks, callbacks,
            std::make_unique<RecordingDecoder>(journal), std::move(watched));
        EXPECT_TRUE(connection) << connection.error().debug();
        if (!connection) return {};
        EXPECT_TRUE(host->wait_until(
            [&] {
                // This stream's first ping counts from 1; a late one of the previous stream does
                // not.
                const auto pings = host->audio().pings();
                for (std::size_t i = earlier_pings; i < pings.size(); ++i) {
                    const fakehost::Bytes& p = pings[i];
                    if (p.size() == 20 && p[16] == 0 && p[17] == 0 && p[18] == 0 && p[19] == 1)
                        return true;
                }
                return false;
            },
            30s))
            << "the stream sent no first ping";
        AudioPlan plan;
        plan.packets = static_cast<int>(seconds * 200);
        plan.tone_hz = std::move(tones);
        plan.tone_amplitude = 0.5;
        plan.before_packet = [sink](const fakehost::AudioRecord& so_far) { sink->keep_up(so_far); };
        auto sent = host->send_audio(plan);
        EXPECT_TRUE(sent) << sent.error();
        // The host's last packet has reached the device, and the device has played what it will.
        if (sent && !sent->packets.empty()) {
            const fakehost::Bytes& last = sent->packets.back().opus;
            EXPECT_TRUE(
                host->wait_until([&] { return sink->last_played(last) && device.idle(); }, 30s))
                << "the host's last packet was never played out";
        }
        connection->stop();  // closes the device and its file
        auto samples = testing::read_raw_floats(recording);
        return testing::audible_span(samples, channels);
    }
};

TEST_F(AudioRendererPlayback, StereoToneKeepsItsFrequencyOnBothChannels) {
    volume->set(1.0, false);
    const auto played = testing::without_silent_frames(play(2, {440, 660}), 2);
    ASSERT_GT(played.size(), 2u * 48000) << "less than a second of the tone was played";
    for (int ch = 0; ch < 2; ++ch) {
        const auto stat = testing::sox_channel_stat(played, 2, ch, 48000);
        ASSERT_TRUE(stat.ok);
        const double want = ch == 0 ? 440 : 660;
        EXPECT_NEAR(stat.frequency, want, want / 100) << "channel " << ch;
        EXPECT_NEAR(stat.peak, 0.5, 0.1) << "channel " << ch;
    }
}

TEST_F(AudioRendererPlayback, SurroundPlaysSixTonesEachOnItsOwnChannel) {
    volume->set(1.0, false);
    const std::vector<double> tones = {300, 450, 600, 150, 900, 1200};
    const auto played = testing::without_silent_frames(play(6, tones), 6);
    ASSERT_GT(played.size(), 6u * 48000) << "less than a second of the tone was played";
    for (int ch = 0; ch < 6; ++ch) {
        const auto stat = testing::sox_channel_stat(played, 6, ch, 48000);
        ASSERT_TRUE(stat.ok);
        EXPECT_NEAR(stat.frequency, tones[ch], tones[ch] / 100) << "channel " << ch;
    }
}

TEST_F(AudioRendererPlayback, VolumeAndMuteScaleWhatThePlayerHears) {
    volume->set(1.0, false);
    const double full = testing::sox_channel_stat(play(2, {440, 440}, 1), 2, 0, 48000).peak;
    ASSERT_GT(full, 0.4);
    volume->set(0.25, false);
    EXPECT_NEAR(testing::sox_channel_stat(play(2, {440, 440}, 1), 2, 0, 48000).peak, full * 0.25,
                0.02);
    volume->set(1.7, false);
    EXPECT_NEAR(testing::sox_channel_stat(play(2, {440, 440}, 1), 2, 0, 48000).peak, full, 0.05);
    volume->set(1.0, true);
    EXPECT_TRUE(play(2, {440, 440}, 1).empty()) << "a muted stream plays only zeros";
}

}  // namespace
}  // namespace pelsar::stream
