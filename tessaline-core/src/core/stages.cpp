// The work of each connection stage. The audio and video streams' stages are filled in by their
// modules as they are built; a stage without work completes.
#include <cstring>

#include "audio/audio_stream.h"
#include "control/control_stream.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/platform.h"
#include "core/socket_errors.h"
#include "core/sockets.h"
#include "input/input_stream.h"
#include "rtsp/rtsp_handshake.h"
#include "video/video_stream.h"

namespace tessaline::core {
namespace {

constexpr std::uint16_t kDefaultRtspPort = 48010;

int lookup(std::uint16_t test_port) {
    ConnectionState& st = connection_state();
    // The ENet generations' control stream reaches IPv4 only: a name with both kinds of
    // address takes its IPv4 one; an IPv6-only host still fails clearly at that stream.
    const bool enet_generation = st.host_version.major >= 5;
    return lookup_host_address(st.address.c_str(), AF_UNSPEC, test_port, st.host_address,
                               st.host_address_length, enet_generation);
}

int resolve_host() {
    ConnectionState& st = connection_state();
    int error;
    if (st.rtsp_port == kDefaultRtspPort) {
        // The host's HTTPS, HTTP and RTSP ports, in that order: any one answering will do.
        error = lookup(47984);
        if (error != 0) error = lookup(47989);
        if (error != 0) error = lookup(48010);
    } else {
        error = lookup(st.rtsp_port);
        if (error != 0) {
            platform_sleep(1000);
            error = lookup(st.rtsp_port);
        }
    }
    if (error != 0) return error;

    error = resolve_local_address(st.host_address, st.host_address_length, st.rtsp_port,
                                  st.local_address, st.local_address_length);
    if (error != 0) {
        core_log("failed to resolve local addr: %d\n", error);
        return error;
    }
    if (st.config.streaming_remotely == kStreamCfgAuto) {
        apply_streaming_mode(st.host_address, is_nat64_address(st.host_address), st.config);
    }
    return 0;
}

}  // namespace

StageTable default_stage_table() {
    StageTable table{};
    table.steps[kStagePlatformInit] = {platform_init, platform_cleanup};
    table.steps[kStageNameResolution] = {resolve_host, nullptr};
    table.steps[kStageAudioStreamInit] = {init_audio_stream, destroy_audio_stream};
    table.steps[kStageRtspHandshake] = {rtsp_handshake, nullptr};
    table.steps[kStageControlStreamInit] = {init_control_stream, destroy_control_stream};
    table.steps[kStageVideoStreamInit] = {init_video_stream, destroy_video_stream};
    table.steps[kStageInputStreamInit] = {init_input_stream, destroy_input_stream};
    table.steps[kStageControlStreamStart] = {start_control_stream, stop_control_stream};
    table.steps[kStageAudioStreamStart] = {start_audio_stream, stop_audio_stream};
    table.steps[kStageVideoStreamStart] = {start_video_stream, stop_video_stream};
    table.steps[kStageInputStreamStart] = {start_input_stream, stop_input_stream};
    return table;
}

}  // namespace tessaline::core
