// What the host client tells about a streaming host: its version, the codecs it can send and
// its applications.
#pragma once

#include <cstdint>
#include <string>

#include "tessaline/stream.h"

namespace tessaline::host {

// One version type with the engine binding: the fourth number is negative on Sunshine hosts.
using ServerType = ::tessaline::ServerType;
using ServerVersion = ::tessaline::ServerVersion;

// Codec bits as the host sent them, unnamed bits included.
namespace codec {
inline constexpr std::uint32_t H264 = 0x1;
inline constexpr std::uint32_t H264_HIGH8_444 = 0x40000;
inline constexpr std::uint32_t HEVC = 0x100;
inline constexpr std::uint32_t HEVC_MAIN10 = 0x200;
inline constexpr std::uint32_t AV1_MAIN8 = 0x10000;
inline constexpr std::uint32_t AV1_MAIN10 = 0x20000;
inline constexpr std::uint32_t HEVC_REXT8_444 = 0x80000;
inline constexpr std::uint32_t HEVC_REXT10_444 = 0x100000;
inline constexpr std::uint32_t AV1_HIGH8_444 = 0x200000;
inline constexpr std::uint32_t AV1_HIGH10_444 = 0x400000;
inline constexpr std::uint32_t MASK_HEVC = 0x180300;
}  // namespace codec
using ServerCodecModeSupport = std::uint32_t;

using AppId = std::uint32_t;

struct App {
    AppId id = 0;
    std::string title;
    bool is_hdr_supported = false;
    bool operator==(const App&) const = default;
};

}  // namespace tessaline::host
