/*
 * Starts, stops and feeds the one streaming connection the process can have at a time.
 * start_stream_connection claims the shared StreamInstance, puts the application's handler,
 * listener, decoder and renderer into the bridge slots, and hands the core the callback tables
 * that reach them. The StreamConnection it returns carries the generation number of its start, and
 * a stop takes effect only while that number is still the current one. The send methods pass their
 * arguments to the core and turn its integer result into a SendResult through map_input_result.
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "stream/bridges.h"
#include "stream/instance.h"
#include "tessaline/core.h"
#include "tessaline/stream.h"

namespace tessaline {
namespace {

constexpr std::string_view kTarget = "tessaline_common::stream";
using Kind = StreamConnectionError::Kind;

// The core receives these texts as C strings, which end at the first nul, so a text with one
// inside would be cut short. The error keeps the position and the whole text: the bytes a, b, nul,
// c give position 2.
std::optional<StreamConnectionError> nul_check(const std::string& text) {
    const std::size_t at = text.find('\0');
    if (at == std::string::npos) return std::nullopt;
    return StreamConnectionError::nul_in_text(at, text);
}

// The stop of one generation; the caller holds the instance lock.
void stop_locked(StreamInstance& instance, std::uint64_t generation) {
    // The generation test keeps a late stop from ending a newer connection: if connection 1 has
    // ended and connection 2 runs, a stop from handle 1 finds 2 != 1 and returns. The active test
    // makes a repeated stop of the same generation do nothing.
    if (!instance.active || instance.generation != generation) return;
    // The core stops before the slots are cleared, because its callbacks call into the objects
    // held there. The active flag falls last, under the same lock that a new start needs, so a
    // start cannot fill slots that are about to be emptied.
    core::stop_connection();
    bridge::clear_connection_listener();
    bridge::clear_video_decoder();
    bridge::clear_audio_renderer();
    instance.active = false;
}

core::StreamConfiguration convert(const StreamConfiguration& c, const ServerInformation& s) {
    // The braces give the fields and IV bytes that are not written below a defined value instead
    // of leftover memory.
    core::StreamConfiguration out{};
    out.width = c.width;
    out.height = c.height;
    out.fps = c.fps;
    out.bitrate_kbps = c.bitrate_kbps;
    out.packet_size = c.packet_size;
    out.streaming_remotely = c.streaming_remotely;
    // A count that does not fit its byte is kept out of the mask bits; the core refuses it.
    out.audio_configuration = core::make_audio_configuration(
        std::min<std::uint32_t>(c.audio_channel_count, 0xFF), c.audio_channel_mask);
    out.supported_video_formats = c.supported_video_formats;
    out.client_refresh_rate_x100 = c.refresh_rate_x100;
    out.color_space = c.color_space;
    out.color_range = c.color_range;
    out.encryption_flags = c.encryption_flags;
    // Exactly 16 bytes are read, so remote_input_key must hold at least that many.
    std::memcpy(out.remote_input_aes_key, s.remote_input_key.data(), 16);
    // The key id fills the first four IV bytes, most significant byte first: 0x01020304 becomes 01
    // 02 03 04. The shifts give this order whatever the byte order of the machine.
    const std::uint32_t id = s.remote_input_key_id;
    out.remote_input_aes_iv[0] = static_cast<std::uint8_t>(id >> 24);
    out.remote_input_aes_iv[1] = static_cast<std::uint8_t>(id >> 16);
    out.remote_input_aes_iv[2] = static_cast<std::uint8_t>(id >> 8);
    out.remote_input_aes_iv[3] = static_cast<std::uint8_t>(id);
    return out;
}

}  // namespace

std::shared_ptr<StreamInstance> get_stream_instance() {
    // A function-local static is built once, on the first call, even when several threads make
    // that call together. Sharing this one object is what makes its active flag count for the
    // whole process.
    static const std::shared_ptr<StreamInstance> instance = std::make_shared<StreamInstance>();
    return instance;
}

std::string launch_query_parameters() {
    return core::launch_url_query_parameters();
}

std::string stage_name_string(int stage) {
    return core::stage_name(stage);
}

StreamConnection::StreamConnection(std::shared_ptr<StreamInstance> instance,
                                   std::uint64_t generation, ServerVersion version)
    : instance_(std::move(instance)), generation_(generation), server_version_(version) {}

// Moving the shared_ptr leaves the source with an empty instance_, for which stop() returns at
// once. The source's destructor therefore does not end the connection that the target now owns.
StreamConnection::StreamConnection(StreamConnection&& other) noexcept
    : instance_(std::move(other.instance_)),
      generation_(other.generation_),
      server_version_(other.server_version_) {}

StreamConnection& StreamConnection::operator=(StreamConnection&& other) noexcept {
    if (this != &other) {
        // The connection held so far is ended before its instance and generation are overwritten,
        // since this handle could not stop it afterwards. Without the self-assignment test,
        // assigning a handle to itself would end its own connection.
        stop();
        instance_ = std::move(other.instance_);
        generation_ = other.generation_;
        server_version_ = other.server_version_;
    }
    return *this;
}

StreamConnection::~StreamConnection() {
    stop();
}

void StreamConnection::stop() {
    if (!instance_) return;
    std::lock_guard lock(instance_->mutex);
    stop_locked(*instance_, generation_);
}

// Asks the core first and looks at the instance only to choose the error when there is no
// estimate. A handle whose generation is still active gets ENetRequired; one that was stopped,
// replaced or moved from gets ConnectionFailed.
tl::expected<StreamConnection::Rtt, StreamConnectionError> StreamConnection::estimated_rtt() const {
    std::uint32_t rtt = 0, variance = 0;
    if (core::get_estimated_rtt(&rtt, &variance)) {
        return Rtt{std::chrono::milliseconds(rtt), std::chrono::milliseconds(variance)};
    }
    bool running = false;
    if (instance_) {
        std::lock_guard lock(instance_->mutex);
        running = instance_->active && instance_->generation == generation_;
    }
    // A running connection without an estimate talks to its host over the TCP control channel.
    return tl::unexpected(
        StreamConnectionError::of(running ? Kind::ENetRequired : Kind::ConnectionFailed));
}

StreamConnection::SendResult StreamConnection::send_mouse_move(std::int16_t dx,
                                                               std::int16_t dy) const {
    return map_input_result(core::send_mouse_move_event(dx, dy));
}
StreamConnection::SendResult StreamConnection::send_mouse_position(std::int16_t x, std::int16_t y,
                                                                   std::int16_t w,
                                                                   std::int16_t h) const {
    return map_input_result(core::send_mouse_position_event(x, y, w, h));
}
StreamConnection::SendResult StreamConnection::send_mouse_button(std::uint8_t action,
                                                                 std::uint8_t button) const {
    return map_input_result(core::send_mouse_button_event(action, button));
}
StreamConnection::SendResult StreamConnection::send_keyboard_event(std::int16_t key_code,
                                                                   std::uint8_t action,
                                                                   std::uint8_t modifiers) const {
    return map_input_result(core::send_keyboard_event(key_code, action, modifiers, 0));
}
StreamConnection::SendResult StreamConnection::send_scroll(std::int8_t notches) const {
    // One notch is 120 units, so 2 notches send 240. The extremes -128 and 127 give -15360 and
    // 15240, which fit in 16 bits, so the cast loses nothing.
    return send_high_res_scroll(static_cast<std::int16_t>(notches * 120));
}
StreamConnection::SendResult StreamConnection::send_high_res_scroll(std::int16_t amount) const {
    return map_input_result(core::send_high_res_scroll_event(amount));
}
StreamConnection::SendResult StreamConnection::send_hscroll(std::int8_t notches) const {
    return send_high_res_hscroll(static_cast<std::int16_t>(notches * 120));
}
StreamConnection::SendResult StreamConnection::send_high_res_hscroll(std::int16_t amount) const {
    return map_input_result(core::send_high_res_hscroll_event(amount));
}
StreamConnection::SendResult StreamConnection::send_controller_state(
    std::uint8_t controller, std::uint16_t active_mask, std::uint32_t buttons,
    std::uint8_t left_trigger, std::uint8_t right_trigger, std::int16_t left_x, std::int16_t left_y,
    std::int16_t right_x, std::int16_t right_y) const {
    return map_input_result(core::send_controller_state_event(controller, active_mask, buttons,
                                                              left_trigger, right_trigger, left_x,
                                                              left_y, right_x, right_y));
}
StreamConnection::SendResult StreamConnection::send_controller_arrival(
    std::uint8_t controller, std::uint16_t active_mask, std::uint8_t type,
    std::uint32_t supported_buttons, std::uint16_t capabilities) const {
    return map_input_result(core::send_controller_arrival_event(controller, active_mask, type,
                                                                supported_buttons, capabilities));
}

tl::expected<StreamConnection, StreamConnectionError> start_stream_connection(
    const std::shared_ptr<StreamInstance>& instance, const ServerInformation& server,
    const StreamConfiguration& config, std::shared_ptr<SessionEventHandler> handler,
    std::shared_ptr<ConnectionListener> listener, std::unique_ptr<VideoDecoder> decoder,
    std::unique_ptr<AudioRenderer> renderer) {
    std::uint64_t generation;
    {
        // The claim is made under the lock before the slower work, so of two simultaneous starts
        // one proceeds and the other gets ConnectionAlreadyExists. After this block the flag alone
        // keeps other starts out. Advancing the generation makes the handles of earlier starts
        // stale.
        std::lock_guard lock(instance->mutex);
        if (instance->active)
            return tl::unexpected(StreamConnectionError::of(Kind::ConnectionAlreadyExists));
        instance->active = true;
        generation = ++instance->generation;
    }

    const std::string app_version = app_version_text(server.server_version);
    std::optional<StreamConnectionError> nul = nul_check(server.address);
    if (!nul && server.gfe_version) nul = nul_check(*server.gfe_version);
    if (!nul && server.rtsp_session_url) nul = nul_check(*server.rtsp_session_url);
    if (nul) {
        // Nothing has been installed or started yet, so only the claim has to be given back. The
        // generation stays advanced, which does no harm because it only has to differ between
        // starts.
        std::lock_guard lock(instance->mutex);
        instance->active = false;
        return tl::unexpected(*nul);
    }

    core::ServerInformation core_server{};
    // These pointers borrow from server and from the local app_version, both of which live until
    // after start_connection returns. Optional texts that are absent are passed as null.
    core_server.address = server.address.c_str();
    core_server.app_version = app_version.c_str();
    core_server.gfe_version = server.gfe_version ? server.gfe_version->c_str() : nullptr;
    core_server.rtsp_session_url =
        server.rtsp_session_url ? server.rtsp_session_url->c_str() : nullptr;
    core_server.server_codec_mode_support = server.server_codec_mode_support;
    const core::StreamConfiguration core_config = convert(config, server);

    // Each object is installed before its table is built. For the decoder this order matters:
    // decoder_table() reads the capabilities of whatever is in the slot at that moment.
    bridge::install_connection_listener(std::move(handler), std::move(listener));
    core::ListenerCallbacks listener_table = bridge::listener_table();
    bridge::install_video_decoder(std::move(decoder));
    core::DecoderCallbacks decoder_table = bridge::decoder_table();
    bridge::install_audio_renderer(std::move(renderer));
    core::AudioCallbacks audio_table = bridge::audio_table();

    pelsar::log::debug(kTarget,
                       "starting connection: server codec mode support {:#x}, app version {}, "
                       "decoder capabilities {:#x}",
                       server.server_codec_mode_support, app_version, decoder_table.capabilities);

    const int result = core::start_connection(&core_server, &core_config, &listener_table,
                                              &decoder_table, &audio_table, nullptr, 0, nullptr, 0);
    // The handle is built before the result is examined, so a failed start goes through the same
    // teardown as a normal stop. The destructor then calls stop() again, finds the active flag
    // down and returns.
    StreamConnection connection(instance, generation, server.server_version);
    if (result != 0) {
        pelsar::log::error(kTarget, "connection start failed: {}", result);
        connection.stop();
        return tl::unexpected(StreamConnectionError::of(Kind::ConnectionFailed));
    }
    return connection;
}

}  // namespace tessaline
