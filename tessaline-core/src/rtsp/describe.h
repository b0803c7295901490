// What the host's DESCRIBE body advertises: codec support, reference-frame invalidation, its
// feature and encryption flags and the Opus layouts for surround audio. A pure reading of the
// body so that it can be checked and fuzzed on its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessaline/core.h"

namespace tessaline::core {

// Host codec-mode bits that decide between the formats of one family.
inline constexpr std::uint32_t kScmH264High8_444 = 0x40000;
inline constexpr std::uint32_t kScmHevcMain10 = 0x200;
inline constexpr std::uint32_t kScmAv1Main10 = 0x20000;
inline constexpr std::uint32_t kScmHevcRext8_444 = 0x80000;
inline constexpr std::uint32_t kScmHevcRext10_444 = 0x100000;
inline constexpr std::uint32_t kScmAv1High8_444 = 0x200000;
inline constexpr std::uint32_t kScmAv1High10_444 = 0x400000;

struct DescribeInputs {
    std::uint32_t supported_formats = 0;
    std::uint32_t server_codec_mode_support = 0;
    int channel_count = 2;
    int width = 0;
    int height = 0;
};

struct DescribeResult {
    std::uint32_t video_format = 0;
    bool rfi_offered = false;
    std::uint32_t feature_flags = 0;
    std::uint32_t encryption_supported = 0;
    std::uint32_t encryption_requested = 0;
    OpusMultistreamConfig opus{};
    OpusMultistreamConfig high_quality_opus{};
    bool high_quality_offered = false;
};

// 0, or the surround-parse failure: -1 bad channel or stream count, -2 bad coupled count,
// -3 bad mapping digit, -4 no layout for the channel count. Logs what the handshake logs.
int parse_describe_body(std::string_view body, const DescribeInputs& in, DescribeResult& out);

}  // namespace tessaline::core
