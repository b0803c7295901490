// The streaming protocol core's outside surface: the records and the three callback tables the
// application side fills, and the calls that start and stop the one connection of the process.
// Everything here is plain data and plain function pointers so that no exception, no owner and
// no virtual call crosses into the core.
#pragma once

#include <cstdint>

namespace tessaline::core {

// Connection stages, in the order they run.
enum Stage : int {
    kStageNone = 0,
    kStagePlatformInit = 1,
    kStageNameResolution = 2,
    kStageAudioStreamInit = 3,
    kStageRtspHandshake = 4,
    kStageControlStreamInit = 5,
    kStageVideoStreamInit = 6,
    kStageInputStreamInit = 7,
    kStageControlStreamStart = 8,
    kStageVideoStreamStart = 9,
    kStageAudioStreamStart = 10,
    kStageInputStreamStart = 11,
    kStageMax = 12,
};

// Video format bits; a set of them is a supported-formats word, exactly one is negotiated.
inline constexpr std::uint32_t kVideoFormatH264 = 0x0001;
inline constexpr std::uint32_t kVideoFormatH264High8_444 = 0x0004;
inline constexpr std::uint32_t kVideoFormatH265 = 0x0100;
inline constexpr std::uint32_t kVideoFormatH265Main10 = 0x0200;
inline constexpr std::uint32_t kVideoFormatH265Rext8_444 = 0x0400;
inline constexpr std::uint32_t kVideoFormatH265Rext10_444 = 0x0800;
inline constexpr std::uint32_t kVideoFormatAv1Main8 = 0x1000;
inline constexpr std::uint32_t kVideoFormatAv1Main10 = 0x2000;
inline constexpr std::uint32_t kVideoFormatAv1High8_444 = 0x4000;
inline constexpr std::uint32_t kVideoFormatAv1High10_444 = 0x8000;
inline constexpr std::uint32_t kVideoFormatMaskH264 = 0x000F;
inline constexpr std::uint32_t kVideoFormatMaskH265 = 0x0F00;
inline constexpr std::uint32_t kVideoFormatMaskAv1 = 0xF000;

// Decoder capability word.
inline constexpr std::uint32_t kCapabilityDirectSubmit = 0x01;
inline constexpr std::uint32_t kCapabilityRfiH264 = 0x02;
inline constexpr std::uint32_t kCapabilityRfiHevc = 0x04;
inline constexpr std::uint32_t kCapabilityPullRenderer = 0x20;
inline constexpr std::uint32_t kCapabilityRfiAv1 = 0x40;
constexpr std::uint32_t capability_slices_per_frame(std::uint32_t slices) {
    return (slices > 255 ? 255u : slices) << 24;
}

// Audio configuration word: 0xCA marker, channel count, channel mask.
inline constexpr std::uint32_t kAudioConfigurationMarker = 0xCA;
constexpr std::uint32_t make_audio_configuration(std::uint32_t channels, std::uint32_t mask) {
    return (mask << 16) | (channels << 8) | kAudioConfigurationMarker;
}

// Decode unit buffer types and frame types.
inline constexpr int kBufferPicData = 0;
inline constexpr int kBufferSps = 1;
inline constexpr int kBufferPps = 2;
inline constexpr int kBufferVps = 3;
inline constexpr int kFramePredicted = 0;
inline constexpr int kFrameIdr = 1;

// Input results beyond the queue's own codes.
inline constexpr int kInputStreamNotRunning = -2;
inline constexpr int kInputUnsupportedOnHost = -5501;

struct ServerInformation {
    const char* address;
    const char* app_version;       // four dot-separated numbers
    const char* gfe_version;       // may be null
    const char* rtsp_session_url;  // may be null
    std::uint32_t server_codec_mode_support;
};

struct StreamConfiguration {
    std::int32_t width;
    std::int32_t height;
    std::int32_t fps;
    std::int32_t bitrate_kbps;
    std::int32_t packet_size;
    std::int32_t streaming_remotely;  // 0 local, 1 remote, 2 decide
    std::uint32_t audio_configuration;
    std::uint32_t supported_video_formats;
    std::int32_t client_refresh_rate_x100;
    std::int32_t color_space;
    std::int32_t color_range;
    std::uint32_t encryption_flags;
    std::uint8_t remote_input_aes_key[16];
    std::uint8_t remote_input_aes_iv[16];
};

inline constexpr int kStreamCfgLocal = 0;
inline constexpr int kStreamCfgRemote = 1;
inline constexpr int kStreamCfgAuto = 2;

struct BufferEntry {
    BufferEntry* next;
    char* data;
    std::int32_t length;
    std::int32_t buffer_type;
};

struct DecodeUnit {
    std::int32_t frame_number;
    std::int32_t frame_type;
    std::uint16_t frame_host_processing_latency;  // tenths of a millisecond, 0 unknown
    std::uint64_t receive_time_us;
    std::uint64_t enqueue_time_us;
    std::uint64_t presentation_time_us;
    std::uint32_t rtp_timestamp;
    std::int32_t full_length;
    BufferEntry* buffer_list;
    bool hdr_active;
    std::uint8_t color_space;
};

struct OpusMultistreamConfig {
    std::int32_t sample_rate;
    std::int32_t channel_count;
    std::int32_t streams;
    std::int32_t coupled_streams;
    std::int32_t samples_per_frame;
    std::uint8_t mapping[8];
};

struct HdrMetadata {
    std::uint16_t values[13];  // in the order the host sent them
};

struct DecoderCallbacks {
    int (*setup)(int video_format, int width, int height, int redraw_rate, void* context,
                 int decoder_flags);
    void (*start)();
    void (*stop)();
    void (*cleanup)();
    int (*submit_decode_unit)(DecodeUnit* unit);
    std::uint32_t capabilities;
};

struct AudioCallbacks {
    int (*init)(std::uint32_t audio_configuration, const OpusMultistreamConfig* opus, void* context,
                int audio_flags);
    void (*start)();
    void (*stop)();
    void (*cleanup)();
    void (*decode_and_play_sample)(char* data, int length);
    std::uint32_t capabilities;
};

struct ListenerCallbacks {
    void (*stage_starting)(int stage);
    void (*stage_complete)(int stage);
    void (*stage_failed)(int stage, int error);
    void (*connection_started)();
    void (*connection_terminated)(int code);
    void (*log_message)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    void (*rumble)(std::uint16_t controller, std::uint16_t low, std::uint16_t high);
    void (*connection_status_update)(int status);
    void (*set_hdr_mode)(bool enabled);
    void (*rumble_triggers)(std::uint16_t controller, std::uint16_t left, std::uint16_t right);
    void (*set_motion_event_state)(std::uint16_t controller, std::uint8_t motion_type,
                                   std::uint16_t report_rate);
    void (*set_controller_led)(std::uint16_t controller, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b);
    void (*set_adaptive_triggers)(std::uint16_t controller, std::uint8_t event_flags,
                                  std::uint8_t type_left, std::uint8_t type_right,
                                  std::uint8_t* left, std::uint8_t* right);
};

// Runs the stages in order; 0 when all completed, -1 for refused input, else the failing
// stage's code. A failure has already torn down what was set up.
int start_connection(const ServerInformation* server, const StreamConfiguration* config,
                     ListenerCallbacks* listener, DecoderCallbacks* decoder, AudioCallbacks* audio,
                     void* render_context, int decoder_flags, void* audio_context, int audio_flags);

// Tears down the completed stages; harmless when nothing runs.
void stop_connection();

const char* stage_name(int stage);
const char* launch_url_query_parameters();

// The core's clock: microseconds since its first reading in this process.
std::uint64_t clock_micros();

// Control stream: round-trip estimate in whole milliseconds; false when there is no reliable-UDP
// peer to ask.
bool get_estimated_rtt(std::uint32_t* rtt_ms, std::uint32_t* variance_ms);
// Control stream: the HDR metadata the host last sent; false when there is none.
bool get_hdr_metadata(HdrMetadata* out);

// Input stream queueing operations: 0 queued, -2 input stream not running, -1 no entry,
// -5501 the host lacks the event kind, or the queue's refusal code.
int send_mouse_move_event(std::int16_t dx, std::int16_t dy);
int send_mouse_position_event(std::int16_t x, std::int16_t y, std::int16_t reference_width,
                              std::int16_t reference_height);
int send_mouse_button_event(std::uint8_t action, std::uint8_t button);
int send_keyboard_event(std::int16_t key_code, std::uint8_t action, std::uint8_t modifiers,
                        std::uint8_t flags);
int send_high_res_scroll_event(std::int16_t amount);
int send_high_res_hscroll_event(std::int16_t amount);
int send_controller_state_event(std::uint8_t controller, std::uint16_t active_mask,
                                std::uint32_t buttons, std::uint8_t left_trigger,
                                std::uint8_t right_trigger, std::int16_t left_x,
                                std::int16_t left_y, std::int16_t right_x, std::int16_t right_y);
int send_controller_arrival_event(std::uint8_t controller, std::uint16_t active_mask,
                                  std::uint8_t type, std::uint32_t supported_buttons,
                                  std::uint16_t capabilities);

}  // namespace tessaline::core
