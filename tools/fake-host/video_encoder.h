// Real H.264 (libx264) and HEVC (libx265) output through libavcodec: a moving test picture, one
// Annex B access unit per frame, parameter sets repeated before every IDR frame, and an IDR
// frame whenever one is asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "host_crypto.h"

namespace pelsar::fakehost {

enum class VideoCodec { H264, Hevc };
// Moving: a scrolling gradient with a travelling square. TestCard: four still colour fields,
// red, green, blue and white from left to right (BT.601 limited range), each a quarter of the
// width, and one black block (w/16 rounded down to even by h/8) on the rows from 7h/16 whose left
// edge is at (index * (w/64)) mod (w - block width), rounded down to even; rows outside that band
// never change. Black: every sample black.
enum class VideoPicture { Moving, TestCard, Black };

struct EncodedFrame {
    Bytes access_unit;
    bool idr = false;
};

class VideoEncoder {
  public:
    static tl::expected<std::unique_ptr<VideoEncoder>, std::string> open(
        VideoCodec codec, int width, int height, int fps, int bitrate_kbps,
        VideoPicture picture = VideoPicture::Moving);
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // The picture of `index`; an IDR frame when `force_idr`.
    tl::expected<EncodedFrame, std::string> encode(int index, bool force_idr);

  private:
    VideoEncoder() = default;
    struct Codec;
    std::unique_ptr<Codec> codec_;
    VideoPicture picture_ = VideoPicture::Moving;
    bool drawn_ = false;
};

}  // namespace pelsar::fakehost
