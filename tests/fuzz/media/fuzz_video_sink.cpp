// Decode units from a host into the video sink. Input: one byte choosing the codec (bit 0: HEVC),
// then units of a flags byte (bit 0: IDR frame), a 16-bit little-endian length and the bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/metrics.h"
#include "media/video.h"

using namespace pelsar::stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto metrics = std::make_shared<MetricsCollector>();
    auto decoder = new_video_decoder(metrics, VideoBackendChoice::Software, 320 * 240,
                                     {std::make_shared<LatestFrameSlot>(), nullptr, nullptr});
    if (!decoder) return 0;
    const auto format = (data[0] & 1) ? tessaline::VideoFormat::H265 : tessaline::VideoFormat::H264;
    if ((*decoder)->setup({format, 320, 240, 60}) != 0) return 0;
    std::size_t at = 1;
    std::int32_t number = 1;
    while (at + 3 <= size) {
        const bool idr = data[at] & 1;
        const std::size_t length = data[at + 1] | (std::size_t(data[at + 2]) << 8);
        at += 3;
        if (length > size - at) break;
        tessaline::DecodeUnit unit;
        unit.buffers.push_back(
            {std::span<const std::uint8_t>(data + at, length), tessaline::BufferType::PicData});
        unit.frame_type = idr ? tessaline::FrameType::Idr : tessaline::FrameType::Predicted;
        unit.frame_number = number;
        unit.presentation_time = std::chrono::microseconds(16667LL * number);
        ++number;
        (void)(*decoder)->submit_decode_unit(unit);
        at += length;
    }
    (*decoder)->stop();
    return 0;
}
