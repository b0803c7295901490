// Video fixtures encoded at test time: a moving picture through libx264 or libx265, one Annex B
// access unit per frame, and the reference decode of those units by a plain libavcodec decoder.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "media/decoded_frame.h"
#include "tessaline/stream.h"

namespace pelsar::stream::testing {

struct ClipUnit {
    std::vector<std::uint8_t> bytes;
    bool idr = false;
};

struct ClipSpec {
    bool hevc = false;
    int width = 320;
    int height = 240;
    int frames = 30;
    bool ten_bit = false;
    int slices = 1;                  // x264 only
    std::set<int> idr_frames = {0};  // frames encoded as IDR (the first always is)
};

std::vector<ClipUnit> encode_clip(const ClipSpec& spec);

// The stream settings of the session tests: 1280×720 at 60 frames, `formats` offered.
tessaline::StreamConfiguration session_config(std::uint32_t formats);

// FNV-1a over the visible bytes of a 4:2:0 picture's planes, eight at a time (8-bit formats).
std::uint64_t picture_checksum(const std::uint8_t* const data[], const int linesize[], int width,
                               int height, bool nv12);

// The same checksum over a published picture.
std::uint64_t frame_checksum(const DecodedFrame& frame);

// The checksums of the pictures a plain decoder makes of `units`, in output order.
std::vector<std::uint64_t> reference_decode(const std::vector<ClipUnit>& units, bool hevc);

// One decode unit over `unit`'s bytes (valid while `unit` lives).
tessaline::DecodeUnit decode_unit(const ClipUnit& unit, std::int32_t number);

}  // namespace pelsar::stream::testing
