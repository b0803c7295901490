// Before a launch: can the host stream with the settings the client wants? GameStream hosts also
// get their frame rate and sops flag adjusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tessaline/host/errors.h"
#include "tessaline/host/server_info.h"

namespace tessaline::host {

// The fields of the stream configuration that the check reads; fps and sops may be changed.
struct StreamSettings {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t supported_video_formats = 0;  // H.264 0x1, HEVC and AV1 within 0xFF00
    bool sops = false;
    bool hdr = false;
};

// On refusal the settings are left as they came.
tl::expected<void, StreamConfigError> check_stream_config(StreamSettings& settings,
                                                          const ServerVersion& version,
                                                          std::string_view gfe_version,
                                                          ServerCodecModeSupport codecs);

}  // namespace tessaline::host
