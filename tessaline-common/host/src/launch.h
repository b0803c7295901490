// The query of /launch and /resume, and the /launch, /resume and /cancel answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "query.h"
#include "xml.h"

namespace tessaline::host {

struct LaunchRequest {
    std::string extra_query;  // the engine's pairs, such as "&corever=1"
    std::optional<std::uint32_t> core_version;
    std::uint32_t audio_channel_count = 2;
    std::uint32_t audio_channel_mask = 0x3;
    std::array<std::uint8_t, 16> remote_input_key{};
    std::uint32_t app_id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::int32_t gamepad_mask = 0;
    std::uint32_t remote_input_key_id = 0;
    bool sops = false;
    bool hdr = false;
    bool local_audio_play_mode = false;
    bool gamepad_persist = false;
};

// The remote-input key shows as redacted.
std::string describe(const LaunchRequest& request);

// "WIDTHxHEIGHTxFPS", written into the caller's buffer without allocating.
using LaunchModeBuffer = std::array<char, 35>;
std::string_view format_launch_mode(const LaunchRequest& request, LaunchModeBuffer& buffer);

void append_launch_query(Query& query, const LaunchRequest& request);

struct LaunchResponse {
    std::uint32_t game_session = 0;
    std::optional<std::string> rtsp_session_url;
};
struct ResumeResponse {
    std::uint32_t resume = 0;
    std::optional<std::string> rtsp_session_url;
};
struct CancelResponse {
    bool cancelled = false;
};

tl::expected<LaunchResponse, ResponseError> parse_launch_response(std::string_view text);
// /resume and /cancel answers are judged by their elements only: `status_code` is not read.
tl::expected<ResumeResponse, ResponseError> parse_resume_response(std::string_view text);
tl::expected<CancelResponse, ResponseError> parse_cancel_response(std::string_view text);

std::string describe(const LaunchResponse& r);
std::string describe(const ResumeResponse& r);
std::string describe(const CancelResponse& r);

}  // namespace tessaline::host
