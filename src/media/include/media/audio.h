// The audio sink of a stream: the engine's AudioRenderer over FFmpeg's Opus decoder and the
// playback device. At init it builds the Opus identification header from the host's multistream
// layout and opens the decoder and a paused float output; every packet is decoded, scaled by the
// volume setting, resampled when the pacing asks for another rate, and queued under the pacing.
// stream_set_audio sets the volume and mute state, heard from the next packet on.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "base/main_loop.h"
#include "media/audio_output.h"
#include "media/audio_resampler.h"
#include "media/playout.h"
#include "tessaline/stream.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace pelsar::stream {

// The channel count the renderer decodes: 0 read as 1, above 8 read as 8.
int audio_channel_count(std::int32_t configured);

// The "OpusHead" identification header (RFC 7845) for the host's layout: 19 bytes for mapping
// family 0, 21 + C for family 1.
std::vector<std::uint8_t> opus_head(const tessaline::OpusMultistreamConfig& config);

struct AudioVolume {
    double volume = 1.0;
    bool muted = false;
};
// The volume that stream_set_audio sets. The set-up makes one and hands it to every audio output
// it makes, so a change is heard on the open output and on every later one. Any thread.
class AudioVolumeSetting {
  public:
    void set(double volume, bool muted);
    AudioVolume read() const;

  private:
    mutable std::mutex mutex_;
    AudioVolume value_;
};
// The factor applied to samples: 0 when muted, else the volume within 0 to 1.
float audio_gain(const AudioVolume& setting);

class OpusAudioRenderer final : public tessaline::AudioRenderer {
  public:
    ~OpusAudioRenderer() override;

    std::int32_t init(std::uint8_t channel_count, std::uint16_t channel_mask,
                      const tessaline::OpusMultistreamConfig& config) override;
    void start() override {}
    void stop() override;
    void play_sample(std::span<const std::uint8_t> packet,
                     std::chrono::milliseconds timestamp) override;
    std::pair<std::uint32_t, std::uint16_t> audio_configuration() override { return {2, 0x3}; }

    bool output_open() const { return output_ != nullptr; }
    const PlayoutController& playout() const { return playout_; }
    PlaybackResampler& resampler() { return resampler_; }
    std::uint64_t packets_decoded() const { return packets_decoded_; }
    std::uint64_t packets_lost() const { return packets_lost_; }
    const std::shared_ptr<const AudioVolumeSetting>& volume() const { return volume_; }

  private:
    friend tl::expected<std::unique_ptr<OpusAudioRenderer>, std::string> new_audio_decoder(
        MainLoopPost, std::shared_ptr<const AudioVolumeSetting>, AudioOutputDriver&);
    OpusAudioRenderer(MainLoopPost main_loop, std::shared_ptr<const AudioVolumeSetting> volume,
                      AudioOutputDriver& driver)
        : main_loop_(std::move(main_loop)), volume_(std::move(volume)), driver_(driver) {}

    void close_output();
    // Fills the sample buffer from one decoded frame; false when the frame is not played.
    bool take_frame();
    void push_audio(float gain);
    void log_decode_error(const char* function, int code);
    void log_statistics();

    MainLoopPost main_loop_;  // SDL's audio subsystem is started on the main thread
    std::shared_ptr<const AudioVolumeSetting> volume_;
    AudioOutputDriver& driver_;
    std::unique_ptr<AudioOutput> output_;
    PlayoutController playout_;
    PlaybackResampler resampler_;
    std::vector<float> samples_;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int channels_ = 1;
    int sample_rate_ = 48000;
    std::uint32_t samples_per_frame_ = 0;
    bool vorbis_order_ = false;  // FFmpeg reorders family-1 layouts from the Vorbis order
    std::uint64_t packets_decoded_ = 0;
    std::uint64_t packets_lost_ = 0;
    std::uint64_t error_count_ = 0;
    bool bad_format_warned_ = false;
    bool resume_failure_warned_ = false;
};

// `main_loop` posts to the main loop; `volume` is read for every packet and must be set;
// `driver` is the playback device's, the program passes SDL's.
tl::expected<std::unique_ptr<OpusAudioRenderer>, std::string> new_audio_decoder(
    MainLoopPost main_loop, std::shared_ptr<const AudioVolumeSetting> volume,
    AudioOutputDriver& driver = sdl_audio_driver());

}  // namespace pelsar::stream
