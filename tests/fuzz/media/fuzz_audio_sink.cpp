// The host's audio layout and Opus packets into the audio sink, with a device that plays nothing.
// Input: sample rate (32-bit little-endian), channel count, streams, coupled streams, samples per
// frame (16-bit little-endian), 8 mapping bytes, then packets of a 16-bit little-endian length
// and the bytes (length 0: a lost packet).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/audio.h"

using namespace pelsar::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kHead = 4 + 3 + 2 + 8;
    if (size < kHead) return 0;
    tessaline::OpusMultistreamConfig config;
    config.sample_rate = static_cast<std::int32_t>(data[0] | data[1] << 8 | data[2] << 16 |
                                                   std::uint32_t(data[3]) << 24);
    config.channel_count = data[4];
    config.streams = data[5];
    config.coupled_streams = data[6];
    config.samples_per_frame = data[7] | data[8] << 8;
    for (std::size_t i = 0; i < 8; ++i) config.mapping[i] = data[9 + i];
    auto renderer = new_audio_decoder(
        // The subsystem start runs at once: there is no main loop here.
        [](std::function<void()> task) {
            task();
            return true;
        },
        std::make_shared<AudioVolumeSetting>(), null_audio_driver());
    if (!renderer) return 0;
    if ((*renderer)->init(0, 0, config) != 0) return 0;
    std::size_t at = kHead;
    while (at + 2 <= size) {
        const std::size_t length = data[at] | (std::size_t(data[at + 1]) << 8);
        at += 2;
        if (length > size - at) break;
        (*renderer)->play_sample(std::span<const std::uint8_t>(data + at, length),
                                 std::chrono::milliseconds(0));
        at += length;
    }
    (*renderer)->stop();
    return 0;
}
