// The playback-rate change in front of the output queue: SDL2's queue plays at the device's own
// rate, so a ratio other than 1 resamples each packet (libswresample with per-packet
// compensation), carrying the fractional remainder so that the length comes out right over
// many packets. At 1.0 the samples pass untouched.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

struct SwrContext;

namespace pelsar::stream {

class PlaybackResampler {
  public:
    PlaybackResampler() = default;
    ~PlaybackResampler();
    PlaybackResampler(const PlaybackResampler&) = delete;
    PlaybackResampler& operator=(const PlaybackResampler&) = delete;

    // For a new output; the ratio goes back to 1.
    void configure(int rate, int channels);
    // Above 1 plays faster: fewer samples for the same input.
    void set_ratio(float ratio);
    float ratio() const { return ratio_; }

    // The samples to queue for `in` (interleaved); `in` itself at ratio 1. The result stays valid
    // until the next call.
    std::span<const float> process(std::span<const float> in);

  private:
    bool ensure_context();

    SwrContext* swr_ = nullptr;
    int rate_ = 48000;
    int channels_ = 2;
    float ratio_ = 1.0f;
    double remainder_ = 0;
    std::vector<float> out_;
};

}  // namespace pelsar::stream
