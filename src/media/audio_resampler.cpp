/*
 * Stretches or shrinks interleaved float audio by a ratio while the nominal rate stays the same.
 * configure must run before process; set_ratio then chooses between passing samples through
 * untouched and running them through a swresample filter, which is made on first need.
 */
#include "media/audio_resampler.h"

#include <cmath>
#include <cstdint>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace pelsar::stream {

PlaybackResampler::~PlaybackResampler() {
    swr_free(&swr_);
}

void PlaybackResampler::configure(int rate, int channels) {
    swr_free(&swr_);
    rate_ = rate;
    channels_ = channels;
    ratio_ = 1.0f;
    remainder_ = 0;
}

void PlaybackResampler::set_ratio(float ratio) {
    if (ratio == ratio_) return;
    ratio_ = ratio;
    remainder_ = 0;
    // Back at 1 the samples bypass the filter; a later ratio starts from a fresh one.
    if (ratio == 1.0f) swr_free(&swr_);
}

bool PlaybackResampler::ensure_context() {
    if (swr_) return true;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels_);
    const int rc = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_FLT, rate_, &layout,
                                       AV_SAMPLE_FMT_FLT, rate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (rc < 0 || !swr_) return false;
    // Input and output rates are equal, so swresample would otherwise set up no resampler; the
    // flag must be set before swr_init.
    av_opt_set_int(swr_, "flags", SWR_FLAG_RESAMPLE, 0);
    if (swr_init(swr_) < 0) {
        swr_free(&swr_);
        return false;
    }
    return true;
}

// The result points into in or out_, so it lasts only until that buffer changes. If the filter
// cannot be made, the input is returned unchanged.
std::span<const float> PlaybackResampler::process(std::span<const float> in) {
    const auto frames = static_cast<int>(in.size() / static_cast<std::size_t>(channels_));
    if (ratio_ == 1.0f || frames == 0 || !ensure_context()) return in;
    const double wanted = frames / static_cast<double>(ratio_) + remainder_;
    const double whole = std::floor(wanted);
    remainder_ = wanted - whole;
    // 480 frames at ratio 1.005 want 477.61: 477 are asked for, delta is -3 and 0.61 carries over,
    // so the next 480 want 478.22 and delta is -2.
    const int delta = static_cast<int>(whole) - frames;
    if (delta != 0) swr_set_compensation(swr_, delta, frames);
    const int capacity = swr_get_out_samples(swr_, frames) + std::abs(delta) + 32;
    out_.resize(static_cast<std::size_t>(capacity) * static_cast<std::size_t>(channels_));
    auto* out = reinterpret_cast<std::uint8_t*>(out_.data());
    const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
    const int made = swr_convert(swr_, &out, capacity, &src, frames);
    if (made <= 0) return {};
    return std::span<const float>(
        out_.data(), static_cast<std::size_t>(made) * static_cast<std::size_t>(channels_));
}

}  // namespace pelsar::stream
