/*
 * Connects the engine's callback tables to the application's handler, listener, decoder and
 * renderer. The install functions put these objects into process-wide slots, and the table
 * functions hand out free functions that find the object in its slot at call time, convert the
 * engine's arguments and call it under the slot's mutex. An empty slot turns a callback into a
 * no-op that reports 0 where a result is wanted. A decoder has to be installed before
 * decoder_table runs, because its capabilities are read there and shape the table. The audio clock
 * and the switch that lets log lines through are shared state beside the slots.
 */
#include "stream/bridges.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/panic.h"
#include "base/utf8.h"

namespace tessaline::bridge {
namespace {

// One mutex covers both pointers because handler and listener may be the same object; with a lock
// for each, two engine threads could be inside that object at once.
struct ListenerSlot {
    std::mutex mutex;
    std::shared_ptr<SessionEventHandler> handler;
    std::shared_ptr<ConnectionListener> listener;
};
// The mutex is held for the whole of a decoder call, so emptying the slot waits for a running call
// before the decoder is destroyed.
struct VideoSlot {
    std::mutex mutex;
    std::unique_ptr<VideoDecoder> decoder;
};
struct AudioSlot {
    std::mutex mutex;
    std::unique_ptr<AudioRenderer> renderer;
};
// Kept apart from AudioSlot with a mutex of its own. The callbacks release it before they take the
// renderer's lock, so the two are not nested.
struct AudioTiming {
    std::mutex mutex;
    std::uint32_t packet_duration_ms = 0;
    std::uint32_t timestamp_ms = 0;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together. The other slot accessors rely on the same rule.
ListenerSlot& listener_slot() {
    static ListenerSlot slot;
    return slot;
}
VideoSlot& video_slot() {
    static VideoSlot slot;
    return slot;
}
AudioSlot& audio_slot() {
    static AudioSlot slot;
    return slot;
}
AudioTiming& audio_timing() {
    static AudioTiming timing;
    return timing;
}

// Turned on by listener_table and not turned off again here; until then log_line drops its text.
std::atomic<bool> g_log_sink_registered{false};

// The call runs with the slot locked, and std::mutex is not recursive. A listener or handler
// method must therefore not come back to this slot on the same thread, be it through install,
// clear or log_line.
template <typename F>
void with_listener(F&& call) {
    ListenerSlot& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.listener) call(*slot.listener);
}

template <typename F>
void with_handler(F&& call) {
    ListenerSlot& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.handler) call(*slot.handler);
}

// Accepts 0 to kStageMax, both included. Callers check before locking, so a bad number does not
// reach the application.
int checked_stage(int stage) {
    if (stage < 0 || stage > core::kStageMax) pelsar::panic("valid stage");
    return stage;
}

// Listener table slots.
void on_stage_starting(int stage) {
    checked_stage(stage);
    with_listener([&](ConnectionListener& l) { l.stage_starting(stage); });
}
void on_stage_complete(int stage) {
    checked_stage(stage);
    with_listener([&](ConnectionListener& l) { l.stage_complete(stage); });
}
void on_stage_failed(int stage, int error) {
    checked_stage(stage);
    with_listener([&](ConnectionListener& l) { l.stage_failed(stage, error); });
}
void on_connection_started() {
    with_listener([](ConnectionListener& l) { l.connection_started(); });
}
// The handler may stop the connection from here, which takes the slot lock and joins engine
// threads that may be waiting for it: so the call runs on a reference of its own, unlocked.
void on_connection_terminated(int code) {
    std::shared_ptr<SessionEventHandler> handler;
    {
        ListenerSlot& slot = listener_slot();
        std::lock_guard lock(slot.mutex);
        // The copied shared_ptr keeps the handler alive even when its own call leads to the slot
        // being cleared.
        handler = slot.handler;
    }
    if (handler) handler->connection_terminated(code);
}
void on_log_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
void on_log_message(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 bytes is cut off, and the buffer still ends in a null byte. The result is
    // then the full length that was wanted, so only a negative value counts as failure.
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    log_line(line);
}
void on_rumble(std::uint16_t controller, std::uint16_t low, std::uint16_t high) {
    with_handler([&](SessionEventHandler& h) { h.rumble(controller, low, high); });
}
void on_connection_status(int status) {
    if (status < 0 || status > 1) pelsar::panic("valid connection status");
    with_listener([&](ConnectionListener& l) { l.connection_status_update(status); });
}
void on_set_hdr_mode(bool enabled) {
    core::HdrMetadata raw{};
    std::optional<HdrMetadata> metadata;
    // Asked before the slot is locked. Without metadata the handler gets an empty optional, not
    // thirteen zeros; the copy needs raw.values to have no more than the 13 entries of
    // HdrMetadata.
    if (core::get_hdr_metadata(&raw)) {
        metadata.emplace();
        std::copy(std::begin(raw.values), std::end(raw.values), metadata->begin());
    }
    with_handler([&](SessionEventHandler& h) { h.set_hdr_mode(enabled, metadata); });
}
void on_rumble_triggers(std::uint16_t controller, std::uint16_t left, std::uint16_t right) {
    with_handler([&](SessionEventHandler& h) { h.rumble_triggers(controller, left, right); });
}
void on_motion_event_state(std::uint16_t controller, std::uint8_t type, std::uint16_t rate) {
    // Other motion types are dropped quietly, unlike an unknown stage or status, which panics.
    if (type != 1 && type != 2) return;
    with_handler([&](SessionEventHandler& h) { h.set_motion_event_state(controller, type, rate); });
}
void on_controller_led(std::uint16_t controller, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    with_handler([&](SessionEventHandler& h) { h.set_controller_led(controller, r, g, b); });
}
void on_adaptive_triggers(std::uint16_t controller, std::uint8_t flags, std::uint8_t left_type,
                          std::uint8_t right_type, std::uint8_t* left, std::uint8_t* right) {
    // A null pointer leaves ten zero bytes for that trigger; a non-null one must point to at least
    // ten readable bytes.
    std::array<std::uint8_t, 10> l{}, r{};
    if (left != nullptr) std::copy(left, left + 10, l.begin());
    if (right != nullptr) std::copy(right, right + 10, r.begin());
    with_handler([&](SessionEventHandler& h) {
        h.set_adaptive_triggers(controller, flags, left_type, right_type, l, r);
    });
}

// Decoder table slots.
VideoFormat checked_format(int bits) {
    // Exactly one format bit may be set. 0x0200 passes as H265Main10, while a combination such as
    // 0x0300 panics, which keeps the cast within the enumerators.
    switch (static_cast<std::uint32_t>(bits)) {
        case 0x0001:
        case 0x0004:
        case 0x0100:
        case 0x0200:
        case 0x0400:
        case 0x0800:
        case 0x1000:
        case 0x2000:
        case 0x4000:
        case 0x8000:
            return static_cast<VideoFormat>(bits);
        default:
            pelsar::panic("invalid video format");
    }
}
// Gives back the fallback when no decoder is installed. For a submitted frame that is 0, meaning
// accepted, so no key frame is requested after cleanup.
template <typename R, typename F>
R with_decoder(R fallback, F&& call) {
    VideoSlot& slot = video_slot();
    std::lock_guard lock(slot.mutex);
    return slot.decoder ? call(*slot.decoder) : fallback;
}
int on_decoder_setup(int format, int width, int height, int redraw_rate, void*, int) {
    const VideoSetup setup{checked_format(format), width, height, redraw_rate};
    return with_decoder(0, [&](VideoDecoder& d) { return d.setup(setup); });
}
void on_decoder_start() {
    with_decoder(0, [](VideoDecoder& d) {
        d.start();
        // Only there because with_decoder needs a value to return.
        return 0;
    });
}
void on_decoder_stop() {
    with_decoder(0, [](VideoDecoder& d) {
        d.stop();
        return 0;
    });
}
// Destroys the decoder, so another connection needs a fresh one installed.
void on_decoder_cleanup() {
    clear_video_decoder();
}
int on_submit_decode_unit(core::DecodeUnit* unit) {
    // Converted before the lock is taken, so enqueue_to_submit does not include a wait for the
    // decoder slot. The buffers still point into engine memory.
    const DecodeUnit converted = convert_decode_unit(*unit, core::clock_micros());
    return with_decoder(0, [&](VideoDecoder& d) { return d.submit_decode_unit(converted); });
}

// Audio table slots.
template <typename F>
int with_renderer(F&& call) {
    AudioSlot& slot = audio_slot();
    std::lock_guard lock(slot.mutex);
    return slot.renderer ? call(*slot.renderer) : 0;
}
int on_audio_init(std::uint32_t configuration, const core::OpusMultistreamConfig* opus, void*,
                  int) {
    // The low byte must hold the marker before the other fields of the word are trusted.
    if ((configuration & 0xFF) != core::kAudioConfigurationMarker) {
        pelsar::panic("a valid audio configuration");
    }
    OpusMultistreamConfig config;
    config.sample_rate = opus->sample_rate;
    config.channel_count = opus->channel_count;
    config.streams = opus->streams;
    config.coupled_streams = opus->coupled_streams;
    config.samples_per_frame = opus->samples_per_frame;
    std::copy(std::begin(opus->mapping), std::end(opus->mapping), config.mapping.begin());
    {
        AudioTiming& timing = audio_timing();
        std::lock_guard lock(timing.mutex);
        // Duration of one packet in whole milliseconds: 240 samples at 48000 Hz give 240 * 1000 /
        // 48000 = 5. The product is formed in 64 bits so it cannot overflow, and a rate of zero or
        // less gives 0 instead of a division by zero.
        timing.packet_duration_ms =
            config.sample_rate > 0
                ? static_cast<std::uint32_t>(static_cast<std::int64_t>(config.samples_per_frame) *
                                             1000 / config.sample_rate)
                : 0;
    }
    // Bits 8 to 15 hold the channel count and bits 16 to 31 the channel mask. Stereo with mask 0x3
    // has 0x0003 in the upper half and 0x02 above the marker, giving 2 and 3.
    const auto channels = static_cast<std::uint8_t>((configuration >> 8) & 0xFF);
    const auto mask = static_cast<std::uint16_t>(configuration >> 16);
    return with_renderer([&](AudioRenderer& r) { return r.init(channels, mask, config); });
}
void on_audio_start() {
    {
        AudioTiming& timing = audio_timing();
        std::lock_guard lock(timing.mutex);
        // Restarts the clock but keeps the packet duration that on_audio_init worked out.
        timing.timestamp_ms = 0;
    }
    with_renderer([](AudioRenderer& r) {
        r.start();
        return 0;
    });
}
void on_audio_stop() {
    with_renderer([](AudioRenderer& r) {
        r.stop();
        return 0;
    });
}
void on_audio_cleanup() {
    clear_audio_renderer();
}
void on_audio_sample(char* data, int length) {
    std::uint32_t timestamp;
    {
        AudioTiming& timing = audio_timing();
        std::lock_guard lock(timing.mutex);
        // Advanced before it is read, so with 5 ms packets the first sample after a start carries
        // 5, then 10, then 15. Lost packets advance it too, which keeps later timestamps in step.
        timing.timestamp_ms += timing.packet_duration_ms;
        timestamp = timing.timestamp_ms;
    }
    std::span<const std::uint8_t> packet;
    // Null data or a length of zero or less leaves the span empty, the sign of a lost packet for
    // the renderer.
    if (data != nullptr && length > 0) {
        packet = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
    }
    with_renderer([&](AudioRenderer& r) {
        r.play_sample(packet, std::chrono::milliseconds(timestamp));
        return 0;
    });
}

}  // namespace

// Both pointers change under one lock, so no callback sees the new handler beside the old
// listener. Objects whose last reference goes here are destroyed with the lock held, so their
// destructors must not use this slot.
void install_connection_listener(std::shared_ptr<SessionEventHandler> handler,
                                 std::shared_ptr<ConnectionListener> listener) {
    ListenerSlot& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    slot.handler = std::move(handler);
    slot.listener = std::move(listener);
}
// Waits for a decoder call in progress, then destroys the previous decoder under the lock. Calling
// this from a decoder method would block on the lock that thread already holds.
void install_video_decoder(std::unique_ptr<VideoDecoder> decoder) {
    VideoSlot& slot = video_slot();
    std::lock_guard lock(slot.mutex);
    slot.decoder = std::move(decoder);
}
void install_audio_renderer(std::unique_ptr<AudioRenderer> renderer) {
    AudioSlot& slot = audio_slot();
    std::lock_guard lock(slot.mutex);
    slot.renderer = std::move(renderer);
}
void clear_connection_listener() {
    install_connection_listener(nullptr, nullptr);
}
void clear_video_decoder() {
    install_video_decoder(nullptr);
}
void clear_audio_renderer() {
    install_audio_renderer(nullptr);
}

// Locks the slots one after another, so the answer is no snapshot: it is dependable only while
// nobody installs or clears objects.
bool slots_empty() {
    bool empty = true;
    {
        ListenerSlot& slot = listener_slot();
        std::lock_guard lock(slot.mutex);
        empty = empty && !slot.handler && !slot.listener;
    }
    {
        VideoSlot& slot = video_slot();
        std::lock_guard lock(slot.mutex);
        empty = empty && !slot.decoder;
    }
    AudioSlot& slot = audio_slot();
    std::lock_guard lock(slot.mutex);
    return empty && !slot.renderer;
}

// Has a side effect: from here on log_line passes text to the listener. The table may be built
// before the objects are installed, since each function looks in the slot when it is called.
core::ListenerCallbacks listener_table() {
    g_log_sink_registered.store(true);
    core::ListenerCallbacks table{};
    table.stage_starting = on_stage_starting;
    table.stage_complete = on_stage_complete;
    table.stage_failed = on_stage_failed;
    table.connection_started = on_connection_started;
    table.connection_terminated = on_connection_terminated;
    table.log_message = on_log_message;
    table.rumble = on_rumble;
    table.connection_status_update = on_connection_status;
    table.set_hdr_mode = on_set_hdr_mode;
    table.rumble_triggers = on_rumble_triggers;
    table.set_motion_event_state = on_motion_event_state;
    table.set_controller_led = on_controller_led;
    table.set_adaptive_triggers = on_adaptive_triggers;
    return table;
}

// No capabilities at all give 0. Pull rendering wins over direct submission: with both set, only
// the pull bit goes into the word.
std::uint32_t capability_word(const std::optional<DecoderCapabilities>& c) {
    if (!c) return 0;
    std::uint32_t word = 0;
    if (c->direct_submit && !c->pull_renderer) word |= core::kCapabilityDirectSubmit;
    if (c->pull_renderer) word |= core::kCapabilityPullRenderer;
    if (c->rfi_h264) word |= core::kCapabilityRfiH264;
    if (c->rfi_hevc) word |= core::kCapabilityRfiHevc;
    if (c->rfi_av1) word |= core::kCapabilityRfiAv1;
    if (c->slices_per_frame) word |= core::capability_slices_per_frame(*c->slices_per_frame);
    return word;
}

core::DecoderCallbacks decoder_table() {
    std::optional<DecoderCapabilities> capabilities;
    {
        VideoSlot& slot = video_slot();
        std::lock_guard lock(slot.mutex);
        if (slot.decoder) capabilities = slot.decoder->capabilities();
    }
    core::DecoderCallbacks table{};
    table.setup = on_decoder_setup;
    table.start = on_decoder_start;
    table.stop = on_decoder_stop;
    table.cleanup = on_decoder_cleanup;
    table.capabilities = capability_word(capabilities);
    // A pull renderer gets no submit function, so that entry stays null; otherwise frames are
    // pushed through on_submit_decode_unit.
    if ((table.capabilities & core::kCapabilityPullRenderer) == 0) {
        table.submit_decode_unit = on_submit_decode_unit;
    }
    return table;
}

core::AudioCallbacks audio_table() {
    core::AudioCallbacks table{};
    table.init = on_audio_init;
    table.start = on_audio_start;
    table.stop = on_audio_stop;
    table.cleanup = on_audio_cleanup;
    table.decode_and_play_sample = on_audio_sample;
    table.capabilities = 0;
    return table;
}

// Builds the application's view of a frame without copying its data, so the result must not
// outlive the engine's unit. Types are range-checked before each cast to an enum.
DecodeUnit convert_decode_unit(const core::DecodeUnit& unit, std::uint64_t now_us) {
    DecodeUnit out;
    for (const core::BufferEntry* e = unit.buffer_list; e != nullptr; e = e->next) {
        if (e->buffer_type < 0 || e->buffer_type > 3) pelsar::panic("valid buffer type");
        // A negative length becomes 0, as a direct cast to size_t would turn it into a huge one.
        const std::size_t length = e->length > 0 ? static_cast<std::size_t>(e->length) : 0;
        out.buffers.push_back(DecodeBuffer{{reinterpret_cast<const std::uint8_t*>(e->data), length},
                                           static_cast<BufferType>(e->buffer_type)});
    }
    // Zero means no latency was given and leaves the optional empty. Other values count in steps
    // of 100 microseconds, so 25 becomes 2500.
    if (unit.frame_host_processing_latency != 0) {
        out.host_processing_latency =
            std::chrono::microseconds(std::int64_t{unit.frame_host_processing_latency} * 100);
    }
    // The times are unsigned, so a plain difference would wrap when they are out of order. Later
    // 100 and earlier 150 give 0 here.
    const auto saturating = [](std::uint64_t later, std::uint64_t earlier) {
        return std::chrono::microseconds(
            later > earlier ? static_cast<std::int64_t>(later - earlier) : 0);
    };
    out.receive_to_enqueue = saturating(unit.enqueue_time_us, unit.receive_time_us);
    out.enqueue_to_submit = saturating(now_us, unit.enqueue_time_us);
    if (unit.frame_type < 0 || unit.frame_type > 1) pelsar::panic("valid frame type");
    if (unit.color_space > 2) pelsar::panic("valid Colorspace");
    out.frame_number = unit.frame_number;
    out.frame_type = static_cast<FrameType>(unit.frame_type);
    out.presentation_time =
        std::chrono::microseconds(static_cast<std::int64_t>(unit.presentation_time_us));
    out.color_space = unit.color_space;
    return out;
}

// Null text is ignored. Trailing line breaks go, so "ready\r\n" arrives as "ready", while text
// made only of line breaks still reaches the listener as an empty line.
void log_line(const char* text) {
    if (text == nullptr || !g_log_sink_registered.load()) return;
    std::string line = pelsar::utf8::decode_lossy(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    with_listener([&](ConnectionListener& l) { l.log_message(line); });
}

}  // namespace tessaline::bridge
