/*
 * Reads the video decoder choice from the environment; matching is exact and case-sensitive, and
 * an unset or unknown value leaves the choice at Auto.
 */
#include "stream/services.h"

#include <cstdlib>
#include <string_view>

namespace pelsar::stream {

VideoBackendChoice video_backend_choice_from_env() {
    const char* value = std::getenv("PELSAR_VIDEO_BACKEND");
    if (!value) return VideoBackendChoice::Auto;
    const std::string_view v(value);
    if (v == "ffmpeg-sw") return VideoBackendChoice::Software;
    if (v == "ffmpeg-hw") return VideoBackendChoice::Hardware;
    return VideoBackendChoice::Auto;
}

}  // namespace pelsar::stream
