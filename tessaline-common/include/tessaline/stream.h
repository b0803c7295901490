// The application's door to the streaming engine: the one process-wide instance, the start of a
// connection with the host's information, the stream settings and four application objects, and
// the handle that sends input, reads the round-trip time and stops the connection.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessaline {

enum class ServerType { NvidiaGameStream, Sunshine, Apollo, FoundationSunshine };

struct ServerVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t fourth = 0;
    ServerType type = ServerType::NvidiaGameStream;
    bool operator==(const ServerVersion&) const = default;
};

// "7.1.431.-1": the four numbers, signed, unpadded, joined by dots.
std::string app_version_text(const ServerVersion& version);

struct ServerInformation {
    std::string address;
    ServerVersion server_version;
    std::optional<std::string> gfe_version;
    std::optional<std::string> rtsp_session_url;
    std::uint32_t server_codec_mode_support = 0;
    std::array<std::uint8_t, 16> remote_input_key{};
    std::uint32_t remote_input_key_id = 0;
};

struct StreamConfiguration {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 0;
    std::int32_t bitrate_kbps = 0;
    std::int32_t packet_size = 0;
    std::int32_t streaming_remotely = 0;  // 0 local, 1 remote, 2 decide automatically
    std::uint32_t audio_channel_count = 2;
    std::uint16_t audio_channel_mask = 0x3;
    std::uint32_t supported_video_formats = 0;
    std::int32_t refresh_rate_x100 = 0;
    std::int32_t color_space = 0;
    std::int32_t color_range = 0;
    std::uint32_t encryption_flags = 0;
    // Launch options read by the host client only.
    std::uint32_t gamepad_mask = 0;
    bool sops = false;
    bool enable_hdr = false;
    bool local_audio_play_mode = false;
    bool persist_gamepads_after_disconnect = false;
};

enum class VideoFormat : std::uint32_t {
    H264 = 0x0001,
    H264High8_444 = 0x0004,
    H265 = 0x0100,
    H265Main10 = 0x0200,
    H265Rext8_444 = 0x0400,
    H265Rext10_444 = 0x0800,
    Av1Main8 = 0x1000,
    Av1Main10 = 0x2000,
    Av1High8_444 = 0x4000,
    Av1High10_444 = 0x8000,
};

struct VideoSetup {
    VideoFormat format;
    std::int32_t width;
    std::int32_t height;
    std::int32_t fps;
};

struct DecoderCapabilities {
    std::optional<std::uint32_t> slices_per_frame;
    bool rfi_h264 = false;
    bool rfi_hevc = false;
    bool rfi_av1 = false;
    bool pull_renderer = false;
    bool direct_submit = false;
};

enum class BufferType : std::uint8_t { PicData = 0, Sps = 1, Pps = 2, Vps = 3 };
enum class FrameType : std::uint8_t { Predicted = 0, Idr = 1 };

// A view of core memory, valid only during the submit call.
struct DecodeBuffer {
    std::span<const std::uint8_t> data;
    BufferType type;
};

// Up to four buffers without an allocation.
class DecodeBuffers {
  public:
    void push_back(DecodeBuffer buffer);
    std::size_t size() const { return count_; }
    const DecodeBuffer& operator[](std::size_t i) const {
        return i < kInline ? inline_[i] : more_[i - kInline];
    }
    bool spilled() const { return !more_.empty(); }

  private:
    static constexpr std::size_t kInline = 4;
    std::array<DecodeBuffer, kInline> inline_{};
    std::vector<DecodeBuffer> more_;
    std::size_t count_ = 0;
};

struct DecodeUnit {
    DecodeBuffers buffers;
    std::int32_t frame_number = 0;
    FrameType frame_type = FrameType::Predicted;
    std::optional<std::chrono::microseconds> host_processing_latency;
    std::chrono::microseconds presentation_time{0};
    std::chrono::microseconds receive_to_enqueue{0};
    std::chrono::microseconds enqueue_to_submit{0};
    std::uint8_t color_space = 0;
};

struct OpusMultistreamConfig {
    std::int32_t sample_rate = 0;
    std::int32_t channel_count = 0;
    std::int32_t streams = 0;
    std::int32_t coupled_streams = 0;
    std::int32_t samples_per_frame = 0;
    std::array<std::uint8_t, 8> mapping{};
};
std::string debug_text(const OpusMultistreamConfig& config);

using HdrMetadata = std::array<std::uint16_t, 13>;

// The application's handlers. Each is called from engine threads under the binding's lock of its
// slot, so one object never sees two calls at once; none may start or stop a connection, except
// connection_terminated, which runs without that lock.
class ConnectionListener {
  public:
    virtual ~ConnectionListener() = default;
    virtual void stage_starting(int stage) = 0;
    virtual void stage_complete(int stage) = 0;
    virtual void stage_failed(int stage, std::int32_t error) = 0;
    virtual void connection_started() = 0;
    virtual void log_message(const std::string& text) = 0;
    virtual void connection_status_update(int status) = 0;  // 0 okay, 1 poor
};

class SessionEventHandler {
  public:
    virtual ~SessionEventHandler() = default;
    virtual void set_hdr_mode(bool enabled, std::optional<HdrMetadata> metadata) = 0;
    virtual void rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) = 0;
    virtual void rumble_triggers(std::uint16_t controller, std::uint16_t left,
                                 std::uint16_t right) = 0;
    virtual void set_motion_event_state(std::uint16_t controller, std::uint8_t motion_type,
                                        std::uint16_t report_rate) = 0;
    virtual void set_adaptive_triggers(std::uint16_t controller, std::uint8_t event_flags,
                                       std::uint8_t left_type, std::uint8_t right_type,
                                       const std::array<std::uint8_t, 10>& left,
                                       const std::array<std::uint8_t, 10>& right) = 0;
    virtual void set_controller_led(std::uint16_t controller, std::uint8_t red, std::uint8_t green,
                                    std::uint8_t blue) = 0;
    virtual void connection_terminated(std::int32_t code) = 0;
};

class VideoDecoder {
  public:
    virtual ~VideoDecoder() = default;
    virtual std::int32_t setup(const VideoSetup& setup) = 0;
    virtual void start() = 0;
    // 0 accepted; -1 asks the host for a key frame.
    virtual std::int32_t submit_decode_unit(const DecodeUnit& unit) = 0;
    virtual void stop() = 0;
    virtual std::uint32_t supported_formats() = 0;
    virtual std::optional<DecoderCapabilities> capabilities() = 0;
};

class AudioRenderer {
  public:
    virtual ~AudioRenderer() = default;
    virtual std::int32_t init(std::uint8_t channel_count, std::uint16_t channel_mask,
                              const OpusMultistreamConfig& config) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // An empty packet stands for a lost one.
    virtual void play_sample(std::span<const std::uint8_t> packet,
                             std::chrono::milliseconds timestamp) = 0;
    virtual std::pair<std::uint32_t, std::uint16_t> audio_configuration() = 0;
};

class StreamConnectionError {
  public:
    enum class Kind {
        InstanceAquire,
        ConnectionAlreadyExists,
        NotSupportedOnHost,
        EventSendError,
        ENetRequired,
        StringNulError,
        ConnectionFailed,
        NotPaired,
    };

    static StreamConnectionError of(Kind kind) { return StreamConnectionError(kind); }
    static StreamConnectionError event_send(std::int32_t code);
    static StreamConnectionError nul_in_text(std::size_t position, std::string bytes);

    Kind kind() const { return kind_; }
    std::int32_t code() const { return code_; }                 // EventSendError
    std::size_t nul_position() const { return nul_position_; }  // StringNulError
    const std::string& nul_bytes() const { return nul_bytes_; }

    std::string message() const;  // the display text
    std::string debug() const;    // the variant name, with its value

    bool operator==(const StreamConnectionError& other) const = default;

  private:
    explicit StreamConnectionError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::int32_t code_ = 0;
    std::size_t nul_position_ = 0;
    std::string nul_bytes_;
};

class StreamInstance;
std::shared_ptr<StreamInstance> get_stream_instance();

// The query text the engine wants on /launch and /resume.
std::string launch_query_parameters();
std::string stage_name_string(int stage);

// The handle of the running connection. Stopping (or dropping) a handle whose connection is
// over does nothing, even while a newer connection runs.
class StreamConnection {
  public:
    StreamConnection(StreamConnection&& other) noexcept;
    StreamConnection& operator=(StreamConnection&& other) noexcept;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;
    ~StreamConnection();

    // Stops the connection and releases the application objects; after it returns no callback
    // of this connection runs (a termination report already under way finishes first).
    void stop();

    const ServerVersion& server_version() const { return server_version_; }

    using Rtt = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>;
    tl::expected<Rtt, StreamConnectionError> estimated_rtt() const;

    using SendResult = tl::expected<void, StreamConnectionError>;
    SendResult send_mouse_move(std::int16_t dx, std::int16_t dy) const;
    SendResult send_mouse_position(std::int16_t x, std::int16_t y, std::int16_t reference_width,
                                   std::int16_t reference_height) const;
    SendResult send_mouse_button(std::uint8_t action, std::uint8_t button) const;
    SendResult send_keyboard_event(std::int16_t key_code, std::uint8_t action,
                                   std::uint8_t modifiers) const;
    SendResult send_scroll(std::int8_t notches) const;
    SendResult send_high_res_scroll(std::int16_t amount) const;
    SendResult send_hscroll(std::int8_t notches) const;
    SendResult send_high_res_hscroll(std::int16_t amount) const;
    SendResult send_controller_state(std::uint8_t controller, std::uint16_t active_mask,
                                     std::uint32_t buttons, std::uint8_t left_trigger,
                                     std::uint8_t right_trigger, std::int16_t left_x,
                                     std::int16_t left_y, std::int16_t right_x,
                                     std::int16_t right_y) const;
    SendResult send_controller_arrival(std::uint8_t controller, std::uint16_t active_mask,
                                       std::uint8_t type, std::uint32_t supported_buttons,
                                       std::uint16_t capabilities) const;

  private:
    friend tl::expected<StreamConnection, StreamConnectionError> start_stream_connection(
        const std::shared_ptr<StreamInstance>&, const ServerInformation&,
        const StreamConfiguration&, std::shared_ptr<SessionEventHandler>,
        std::shared_ptr<ConnectionListener>, std::unique_ptr<VideoDecoder>,
        std::unique_ptr<AudioRenderer>);
    StreamConnection(std::shared_ptr<StreamInstance> instance, std::uint64_t generation,
                     ServerVersion version);

    std::shared_ptr<StreamInstance> instance_;
    std::uint64_t generation_ = 0;
    ServerVersion server_version_;
};

// Blocks for the whole set-up and reports stages through the listener meanwhile. Ownership of
// the four objects passes to the binding whatever the result; handler and listener may be one
// object.
tl::expected<StreamConnection, StreamConnectionError> start_stream_connection(
    const std::shared_ptr<StreamInstance>& instance, const ServerInformation& server,
    const StreamConfiguration& config, std::shared_ptr<SessionEventHandler> handler,
    std::shared_ptr<ConnectionListener> listener, std::unique_ptr<VideoDecoder> decoder,
    std::unique_ptr<AudioRenderer> renderer);

// Engine input result → binding result: 0 ok, -5501 NotSupportedOnHost, else EventSendError.
StreamConnection::SendResult map_input_result(int result);

}  // namespace tessaline
