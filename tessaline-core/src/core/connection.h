// The one connection of the process: its state, the stage table the lifecycle runs, and the
// asynchronous termination report. Core streams read and fill this state.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <cstdint>
#include <string>

#include "core/host_version.h"
#include "tessaline/core.h"

namespace tessaline::core {

// Negotiated encryption bits.
inline constexpr std::uint32_t kEncryptionControlV2 = 0x01;  // the 12-byte control IV form
inline constexpr std::uint32_t kEncryptionVideo = 0x02;
inline constexpr std::uint32_t kEncryptionAudio = 0x04;
// Encryption flags of the stream configuration.
inline constexpr std::uint32_t kConfigEncryptAudio = 0x01;
inline constexpr std::uint32_t kConfigEncryptVideo = 0x02;

struct StartArguments {
    void* render_context = nullptr;
    int decoder_flags = 0;
    void* audio_context = nullptr;
    int audio_flags = 0;
};

struct ConnectionState {
    // Written by the starting or stopping thread, read by every core thread.
    std::atomic<int> stage{0};
    std::atomic<bool> interrupted{false};
    std::atomic<bool> termination_reported{false};
    std::atomic<int> pending_termination_code{0};

    void (*app_connection_terminated)(int code) = nullptr;
    ListenerCallbacks listener{};
    DecoderCallbacks decoder{};
    AudioCallbacks audio{};
    HostVersion host_version{};
    std::string address;
    std::string rtsp_session_url;  // empty when launch gave none
    std::uint32_t server_codec_mode_support = 0;
    std::uint16_t rtsp_port = 0;
    std::uint16_t audio_port = 0;
    std::uint16_t video_port = 0;
    std::uint16_t control_port = 0;
    sockaddr_storage host_address{};
    socklen_t host_address_length = 0;
    sockaddr_storage local_address{};
    socklen_t local_address_length = 0;
    std::uint32_t negotiated_video_format = 0;
    StreamConfiguration config{};

    // Learned from the RTSP replies.
    bool host_offers_rfi = false;
    std::uint32_t feature_flags = 0;
    std::uint32_t encryption_supported = 0;
    std::uint32_t encryption_requested = 0;
    OpusMultistreamConfig opus_config{};
    OpusMultistreamConfig high_quality_opus_config{};
    bool high_quality_surround_offered = false;
    std::uint8_t audio_ping_payload[16]{};
    std::uint8_t video_ping_payload[16]{};
    std::uint32_t control_connect_data = 0;

    // Settled while the SDP offer is built.
    std::uint32_t encryption_enabled = 0;  // kEncryption* bits
    bool audio_high_quality = false;
    std::int32_t audio_packet_duration_ms = 5;
    bool audio_encrypted = false;
    StartArguments arguments{};
};

ConnectionState& connection_state();

// The core's own connection-terminated hook: delivers the first report after a start, on a
// thread named AsyncTerm, and nothing once a stop began.
void async_terminate(int code);

// One stage: its work and, for stages that leave something open, the teardown that undoes it.
struct StageStep {
    int (*work)();
    void (*teardown)();
};
struct StageTable {
    StageStep steps[kStageMax];  // index = stage number; 0 unused
};

StageTable default_stage_table();
// Swaps the table the lifecycle runs (tests drive the lifecycle with recording stages).
StageTable exchange_stage_table(const StageTable& table);

// Parsed RTSP port of a session URL: the number after its last colon when it is 1..65535.
std::uint16_t rtsp_port_from_url(const char* url, bool& parsed);
// Automatic local/remote choice after name resolution.
void apply_streaming_mode(const sockaddr_storage& host, bool nat64, StreamConfiguration& config);

// The audio stream's UDP socket and its ping thread, opened once the audio SETUP reply named the
// port (called by the RTSP handshake). 0 or the socket error.
int open_audio_socket_and_ping();

// Joins an AsyncTerm thread that a previous connection left (called by each start).
void retire_termination_thread();

}  // namespace tessaline::core
