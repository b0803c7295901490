// The decoder backend a stream asks the video sink for.
#pragma once

#include <cstdint>

namespace pelsar::stream {

// The decoder backend the session opening asks for (PELSAR_VIDEO_BACKEND).
enum class VideoBackendChoice : std::uint8_t { Auto = 0, Software = 1, Hardware = 2 };

}  // namespace pelsar::stream
