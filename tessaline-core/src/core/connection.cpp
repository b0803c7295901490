/*
 * Brings the process's single connection up and down through a fixed list of stages.
 * start_connection checks the request, copies callbacks and settings into the shared state, then
 * runs the stage table's work functions in ascending order while an atomic counter records the
 * successes. stop_connection walks that counter back to zero, undoing stages in reverse; refused
 * and failed starts take the same path. Termination reports go through async_terminate, which lets
 * one through per start and delivers it to the application on a separate thread.
 */
#include "core/connection.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/core_log.h"
#include "core/platform.h"
#include "core/sockets.h"

namespace tessaline::core {
namespace {

ConnectionState g_state;
std::mutex g_table_mutex;
StageTable g_table = default_stage_table();
PlatformThread g_termination_thread;

struct StageText {
    const char* name;
    const char* begin;
    const char* teardown;  // null: the counter steps down without any work
};

// Rows are indexed by stage number and must stay in step with the stage constants and
// StageTable::steps. A null teardown text here also keeps stop_connection from calling the table's
// teardown for that stage.
constexpr StageText kStages[kStageMax] = {
    {"none", nullptr, nullptr},
    {"platform initialization", "Initializing platform...", "Cleaning up platform..."},
    {"name resolution", "Resolving host name...", nullptr},
    {"audio stream initialization", "Initializing audio stream...", "Cleaning up audio stream..."},
    {"RTSP handshake", "Starting RTSP handshake...", nullptr},
    {"control stream initialization", "Initializing control stream...",
     "Cleaning up control stream..."},
    {"video stream initialization", "Initializing video stream...", "Cleaning up video stream..."},
    {"input stream initialization", "Initializing input stream...", "Cleaning up input stream..."},
    {"control stream establishment", "Starting control stream...", "Stopping control stream..."},
    {"video stream establishment", "Starting video stream...", "Stopping video stream..."},
    {"audio stream establishment", "Starting audio stream...", "Stopping audio stream..."},
    {"input stream establishment", "Starting input stream...", "Stopping input stream..."},
};

// Returns a copy, so a running start or stop keeps one table even if exchange_stage_table swaps it
// meanwhile. Start and stop each fetch their own, so a swap while stages are up pairs the new
// teardowns with the old table's work.
StageTable current_table() {
    std::lock_guard lock(g_table_mutex);
    return g_table;
}

void noop() {}
void noop_int(int) {}
void noop_int_int(int, int) {}
void noop_log(const char*, ...) {}
void noop_u16x3(std::uint16_t, std::uint16_t, std::uint16_t) {}
void noop_bool(bool) {}
void noop_motion(std::uint16_t, std::uint8_t, std::uint16_t) {}
void noop_led(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t) {}
void noop_triggers(std::uint16_t, std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t*,
                   std::uint8_t*) {}
int noop_setup(int, int, int, int, void*, int) {
    return 0;
}
int noop_submit(DecodeUnit*) {
    return 0;
}
int noop_audio_init(std::uint32_t, const OpusMultistreamConfig*, void*, int) {
    return 0;
}
void noop_sample(char*, int) {}

template <typename F>
void fill(F& slot, F fallback) {
    if (slot == nullptr) slot = fallback;
}

// Missing tables become built-in ones, missing slots no-ops; capability words stay as given.
void fill_default_callbacks(DecoderCallbacks& d, AudioCallbacks& a, ListenerCallbacks& l) {
    fill(d.setup, noop_setup);
    fill(d.start, noop);
    fill(d.stop, noop);
    fill(d.cleanup, noop);
    // A pull renderer keeps its null slot, since start_connection refuses one that brings a submit
    // callback.
    if ((d.capabilities & kCapabilityPullRenderer) == 0) fill(d.submit_decode_unit, noop_submit);
    fill(a.init, noop_audio_init);
    fill(a.start, noop);
    fill(a.stop, noop);
    fill(a.cleanup, noop);
    fill(a.decode_and_play_sample, noop_sample);
    fill(l.stage_starting, noop_int);
    fill(l.stage_complete, noop_int);
    fill(l.stage_failed, noop_int_int);
    fill(l.connection_started, noop);
    fill(l.connection_terminated, noop_int);
    fill(l.log_message, noop_log);
    fill(l.rumble, noop_u16x3);
    fill(l.connection_status_update, noop_int);
    fill(l.set_hdr_mode, noop_bool);
    fill(l.rumble_triggers, noop_u16x3);
    fill(l.set_motion_event_state, noop_motion);
    fill(l.set_controller_led, noop_led);
    fill(l.set_adaptive_triggers, noop_triggers);
}

// For requests turned down before the first stage, which is why stage_failed is not called. The
// stop leaves both termination flags set and clears the stored address and URL.
int refuse(const char* message) {
    core_log("%s", message);
    stop_connection();
    return -1;
}

void termination_thread(void*) {
    const auto callback = g_state.app_connection_terminated;
    if (callback != nullptr) callback(g_state.pending_termination_code.load());
}

// A report still joinable when static destructors run would end the process with
// std::terminate, so the last one is joined at exit, before them.
void retire_at_exit() {
    join_thread(g_termination_thread);
}

}  // namespace

ConnectionState& connection_state() {
    return g_state;
}

StageTable exchange_stage_table(const StageTable& table) {
    std::lock_guard lock(g_table_mutex);
    const StageTable previous = g_table;
    g_table = table;
    return previous;
}

const char* stage_name(int stage) {
    if (stage < 0 || stage >= kStageMax) return "unknown";
    return kStages[stage].name;
}

const char* launch_url_query_parameters() {
    return "&corever=1";
}

std::uint64_t clock_micros() {
    return micros_now();
}

// Falls back to 48010, with parsed false, when there is no URL, no colon or no number in range
// after the last colon. Text behind the digits is ignored: "48011/x" gives 48011, while "70000"
// gives 48010.
std::uint16_t rtsp_port_from_url(const char* url, bool& parsed) {
    parsed = false;
    if (url == nullptr) return 48010;
    const char* colon = std::strrchr(url, ':');
    if (colon == nullptr) return 48010;
    char* end = nullptr;
    // strtol signals overflow through errno but never clears it, so a stale value would reject a
    // good port.
    errno = 0;
    const long port = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || errno != 0 || port < 1 || port > 65535) return 48010;
    parsed = true;
    return static_cast<std::uint16_t>(port);
}

// Acts only on the automatic setting; an explicit choice keeps its packet size. NAT64 is tested
// first because the host then has an IPv6 address although the far side of the path is IPv4, and
// the larger IPv6 size could be picked. Both sizes are multiples of 16, so the rounding done in
// start_connection still holds.
void apply_streaming_mode(const sockaddr_storage& host, bool nat64, StreamConfiguration& config) {
    if (config.streaming_remotely != kStreamCfgAuto) return;
    if (nat64) {
        config.streaming_remotely = kStreamCfgRemote;
        core_log("Packet size capped at 1024 bytes for remote IPv4 streaming\n");
        config.packet_size = 1024;
    } else if (is_private_address(host)) {
        config.streaming_remotely = kStreamCfgLocal;
    } else if (host.ss_family == AF_INET6) {
        config.streaming_remotely = kStreamCfgRemote;
        core_log("Packet size capped at 1184 bytes for remote IPv6 streaming\n");
        config.packet_size = 1184;
    } else {
        config.streaming_remotely = kStreamCfgRemote;
        core_log("Packet size capped at 1024 bytes for remote IPv4 streaming\n");
        config.packet_size = 1024;
    }
}

void retire_termination_thread() {
    join_thread(g_termination_thread);
}

void async_terminate(int code) {
    if (g_state.interrupted.load()) return;
    // The exchange tests and marks in one atomic step, so when several threads fail together only
    // the first goes on.
    if (g_state.termination_reported.exchange(true)) return;
    // Stored before the thread is spawned, because termination_thread reads the code from the
    // shared state.
    g_state.pending_termination_code.store(code);
    // The previous report of this process has long finished (one per connection); it is joined
    // before the slot is reused.
    join_thread(g_termination_thread);
    // The local static registers the hook once, on the first report. Exit handlers and static
    // destructors run in reverse order of registration, so a hook added this late runs before
    // g_termination_thread is destroyed.
    static const bool exit_hook = std::atexit(retire_at_exit) == 0;
    if (!exit_hook) core_log("Termination thread cannot be retired at exit\n");
    if (spawn_named_thread("AsyncTerm", termination_thread, nullptr, g_termination_thread) != 0) {
        core_log("Failed to create termination thread: %d\n", -1);
    }
}

int start_connection(const ServerInformation* server, const StreamConfiguration* config,
                     ListenerCallbacks* listener, DecoderCallbacks* decoder, AudioCallbacks* audio,
                     void* render_context, int decoder_flags, void* audio_context,
                     int audio_flags) {
    // A report still running reads its callback and code from the shared state, so it is joined
    // before that state is rewritten.
    retire_termination_thread();
    // Installed early so that the refusals below reach the application's log; it is set again once
    // empty slots are filled.
    set_log_function(listener != nullptr ? listener->log_message : nullptr);

    const std::uint32_t capabilities = decoder != nullptr ? decoder->capabilities : 0;
    if (decoder != nullptr && (capabilities & kCapabilityPullRenderer) &&
        decoder->submit_decode_unit != nullptr) {
        return refuse("CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n");
    }
    if ((capabilities & (kCapabilityPullRenderer | kCapabilityDirectSubmit)) ==
        (kCapabilityPullRenderer | kCapabilityDirectSubmit)) {
        return refuse(
            "CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n");
    }
    if (server->server_codec_mode_support == 0) {
        return refuse("serverCodecModeSupport field in SERVER_INFORMATION must be set!\n");
    }

    ConnectionState& st = g_state;
    st.host_version = HostVersion{};
    parse_app_version(server->app_version, st.host_version);

    // These are copies, so filling slots or clearing a capability later does not change the
    // application's own tables.
    st.decoder = decoder != nullptr ? *decoder : DecoderCallbacks{};
    st.audio = audio != nullptr ? *audio : AudioCallbacks{};
    st.listener = listener != nullptr ? *listener : ListenerCallbacks{};
    fill_default_callbacks(st.decoder, st.audio, st.listener);
    // The application's callback is set aside and the slot redirected, so that core code using the
    // listener passes through the once-per-start filter.
    st.app_connection_terminated = st.listener.connection_terminated;
    st.listener.connection_terminated = async_terminate;
    set_log_function(st.listener.log_message);

    st.local_address = sockaddr_storage{};
    st.local_address_length = 0;
    st.host_address = sockaddr_storage{};
    st.host_address_length = 0;
    st.negotiated_video_format = 0;
    st.config = *config;
    st.address = server->address != nullptr ? server->address : "";
    st.rtsp_session_url = server->rtsp_session_url != nullptr ? server->rtsp_session_url : "";
    st.server_codec_mode_support = server->server_codec_mode_support;
    st.audio_port = st.video_port = st.control_port = 0;
    st.arguments = StartArguments{render_context, decoder_flags, audio_context, audio_flags};

    bool parsed = false;
    st.rtsp_port = rtsp_port_from_url(server->rtsp_session_url, parsed);
    core_log(parsed ? "RTSP port: %u\n" : "RTSP port: %u (RTSP URL parsing failed)\n",
             static_cast<unsigned>(st.rtsp_port));

    // Undoes what the last stop_connection set. It must precede the stages, or async_terminate
    // would swallow their reports.
    st.interrupted.store(false);
    st.termination_reported.store(false);

    if ((st.config.audio_configuration & 0xFF) != kAudioConfigurationMarker ||
        ((st.config.audio_configuration >> 8) & 0xFF) > 8) {
        return refuse("Invalid audio configuration specified\n");
    }
    // Rounds down to a multiple of 16: 1400 becomes 1392, and 1 to 15 become 0 and are refused
    // below.
    st.config.packet_size -= st.config.packet_size % 16;
    if (st.config.packet_size == 0) return refuse("Invalid packet size specified\n");
    if (st.config.height & 1) {
        core_log("Encoder height must not be odd. Rounding %d to %d\n", st.config.height,
                 st.config.height & ~1);
        st.config.height &= ~1;
    }
    // Holds when no format bit outside the H.264 mask is set; otherwise only the 8192 limit
    // applies. Both cases merely warn.
    if ((st.config.supported_video_formats & ~kVideoFormatMaskH264) == 0 &&
        (st.config.width > 4096 || st.config.height > 4096)) {
        core_log(
            "WARNING: Streaming at resolutions above 4K using H.264 will likely fail! Trying "
            "anyway!\n");
    } else if (st.config.width > 8192 || st.config.height > 8192) {
        core_log("WARNING: Streaming at resolutions above 8K will likely fail! Trying anyway!\n");
    }
    if (st.config.width == 3840 && st.config.height == 2160 &&
        (st.decoder.capabilities & kCapabilityRfiH264) && !st.host_version.is_sunshine()) {
        core_log("Disabling reference frame invalidation for 4K streaming with GFE\n");
        st.decoder.capabilities &= ~kCapabilityRfiH264;
    }

    const StageTable table = current_table();
    for (int n = kStagePlatformInit; n <= kStageInputStreamStart; ++n) {
        core_log("%s", kStages[n].begin);
        st.listener.stage_starting(n);
        // A stage without a work function counts as a success.
        const int error = table.steps[n].work != nullptr ? table.steps[n].work() : 0;
        if (error != 0) {
            switch (n) {
                case kStageVideoStreamStart:
                    core_log("Video stream start failed: %d\n", error);
                    break;
                case kStageAudioStreamStart:
                    core_log("Audio stream start failed: %d\n", error);
                    break;
                case kStageInputStreamStart:
                    core_log("Input stream start failed: %d\n", error);
                    break;
                default:
                    core_log("failed: %d\n", error);
                    break;
            }
            st.listener.stage_failed(n, error);
            // The failed stage was never counted, so only earlier ones are undone. If stage 5
            // fails, the counter is 4: stages 3 and 1 run their teardowns, while 4 and 2 just step
            // down. A work function must therefore release what it opened before it returns an
            // error.
            stop_connection();
            return error;
        }
        st.stage.fetch_add(1);
        st.listener.stage_complete(n);
        core_log("done\n");
    }

    // Nudges the host's cursor so that it is drawn from the start.
    send_mouse_move_event(1, 1);
    platform_sleep(10);
    send_mouse_move_event(-1, -1);
    platform_sleep(10);

    st.listener.connection_started();
    return 0;
}

void stop_connection() {
    ConnectionState& st = g_state;
    // Both flags go up before any teardown, so errors that streams hit while being closed are not
    // reported as terminations.
    st.termination_reported.store(true);
    st.interrupted.store(true);
    const StageTable table = current_table();
    // The counter drops only after a teardown returns, so meanwhile it still names the stage being
    // undone. At zero the loop is skipped, so a stop without completed stages only sets the flags
    // and clears the strings.
    for (int n = st.stage.load(); n > kStageNone; n = st.stage.load()) {
        if (kStages[n].teardown != nullptr) {
            core_log("%s", kStages[n].teardown);
            if (table.steps[n].teardown != nullptr) table.steps[n].teardown();
            st.stage.fetch_sub(1);
            core_log("done\n");
        } else {
            st.stage.fetch_sub(1);
        }
    }
    st.address.clear();
    st.address.shrink_to_fit();
    st.rtsp_session_url.clear();
}

}  // namespace tessaline::core
