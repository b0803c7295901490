// The DESCRIBE body: codec, flags and surround layouts, for each channel count.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtsp/describe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    tessaline::core::DescribeInputs in;
    in.channel_count = data[0] % 10;
    in.supported_formats = 0xFF0F;
    in.server_codec_mode_support = 0xFFFFFFFF;
    tessaline::core::DescribeResult out;
    tessaline::core::parse_describe_body(
        std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), in, out);
    return 0;
}
