/*
 * Runs the receiving side of the video around one shared VideoState. The receive thread feeds
 * datagrams from the RTP socket into the receive path, and finished units reach the decoder
 * through the decode thread or the submit hook. The ping thread sends to the host from that same
 * socket. init_video_stream must come before start_video_stream, because it resets the path and
 * the flags that the threads use. stop_video_stream joins the threads, and only then may
 * destroy_video_stream empty the depacketizer and the queue.
 */
#include "video/video_stream.h"

#include <netinet/in.h>
#include <atomic>
#include <cstring>

#include "control/control_stream.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/platform.h"
#include "core/socket_errors.h"
#include "core/sockets.h"
#include "video/receive_path.h"

namespace tessaline::core {
namespace {

constexpr std::uint16_t kFirstFramePort = 47996;
// Both the receive timeout and the amount receive_loop adds per timeout, so waited_ms stays close
// to real time.
constexpr int kWaitStepMs = 100;
// The limit is tested before the step is added: 99 timeouts bring waited_ms to 9900 and the 100th
// ends the connection, after about 10 s.
constexpr int kNoTrafficLimitMs = 9900;
// Counted on the clock from the first packet, not from the start of the stream.
constexpr std::uint64_t kNoFrameLimitMs = 10000;

// Forwards the video code's callbacks to the core's free functions. The core:: prefix is needed:
// without it, a call such as rfi_usable() would find the member itself and recurse without end.
class CoreHooks final : public VideoHooks {
  public:
    void request_idr_frame() override { core::request_idr_frame(); }
    void request_rfi_range(std::uint32_t first, std::uint32_t last) override {
        core::request_rfi_range(first, last);
    }
    void report_frame_received(std::uint32_t frame, bool wants_ack) override {
        core::report_frame_received(frame, wants_ack);
    }
    void queue_frame_fec_status(const std::uint8_t message[21]) override {
        core::queue_frame_fec_status(message);
    }
    void track_connection_quality(std::uint32_t frame) override {
        core::track_connection_quality(frame);
    }
    bool rfi_usable() override { return core::rfi_usable(); }
    bool hdr_mode_enabled() override { return core::hdr_mode_enabled(); }
    void mark_key_frame_assembled() override { core::mark_key_frame_assembled(); }
    int submit_decode_unit(DecodeUnit* unit) override {
        return connection_state().decoder.submit_decode_unit(unit);
    }
};

// One instance serves successive streams. hooks must stay declared above path, which is
// constructed from it, since members are built in order of declaration.
struct VideoState {
    CoreHooks hooks;
    VideoReceivePath path{hooks};
    Socket rtp_socket = kInvalidSocket;
    Socket first_frame_socket = kInvalidSocket;
    PlatformThread receive_thread;
    PlatformThread decode_thread;
    PlatformThread ping_thread;
    // Kept from start to stop, so that only a decode thread that was really spawned is interrupted
    // and joined.
    bool decode_thread_used = false;
    std::atomic<bool> received_any{false};
    // Not atomic: init_video_stream resets it before the receive thread exists, and afterwards
    // only that thread uses it.
    std::uint64_t first_packet_ms = 0;
    std::atomic<bool> key_frame_assembled{false};
};

VideoState& video() {
    static VideoState state;
    return state;
}

// Only tells the listener. The calling loop must still break, and the threads and sockets remain
// until the stream is stopped.
void terminate(int code) {
    connection_state().listener.connection_terminated(code);
}

void receive_loop(void*) {
    VideoState& v = video();
    // A bounded wait lets the loop notice an interrupt and count silent time. When the call
    // returns non-zero, the path is told to use its poll wait instead.
    const bool poll_wait = set_receive_timeout(v.rtp_socket, kWaitStepMs) != 0;
    int waited_ms = 0;
    while (!is_thread_interrupted(v.receive_thread)) {
        const ReceiveResult r = v.path.receive(v.rtp_socket, poll_wait);
        if (r.status == ReceiveResult::kNoMemory) {
            core_log("Video Receive: malloc() failed\n");
            terminate(-1);
            break;
        }
        if (r.status == ReceiveResult::kError) {
            // Read before logging, which could overwrite the error. A zero is sent on as -1, so
            // the listener does not get 0 for a failure.
            const int error = last_socket_error();
            core_log("Video Receive: recvUdpSocket() failed: %d\n", error);
            terminate(error != 0 ? error : -1);
            break;
        }
        if (r.status == ReceiveResult::kTimeout || r.datagrams == 0) {
            // Only timeouts before the first datagram count. A return with no datagrams and no
            // timeout just goes round again.
            if (r.status == ReceiveResult::kTimeout && !v.received_any.load()) {
                if (waited_ms >= kNoTrafficLimitMs) {
                    core_log(
                        "Terminating connection due to lack of video traffic (%llu "
                        "datagrams from senders other than the host dropped)\n",
                        static_cast<unsigned long long>(v.path.foreign_datagrams()));
                    terminate(-100);
                    break;
                }
                waited_ms += kWaitStepMs;
            }
            continue;
        }
        if (!v.received_any.load()) {
            v.first_packet_ms = millis_now();
            v.received_any.store(true);
            // The time is a sum of timeouts, so it moves in steps of 100: three timeouts log 300
            // ms.
            core_log("Received first video packet after %d ms\n", waited_ms);
        }
        // With a first packet at 5000 ms, this ends the connection at the first delivery from
        // 15000 ms on, unless a key frame has been assembled by then.
        if (!v.key_frame_assembled.load() && millis_now() - v.first_packet_ms >= kNoFrameLimitMs) {
            core_log("Terminating connection due to lack of a successful video frame\n");
            terminate(-101);
            break;
        }
    }
    // Reached after an interrupt as well as after a failure.
    v.path.release_buffers();
}

void decode_loop(void*) {
    VideoState& v = video();
    const DecoderCallbacks& decoder = connection_state().decoder;
    while (!is_thread_interrupted(v.decode_thread)) {
        DecodeUnit* unit = nullptr;
        // A false result means there is no unit to complete, so the thread ends.
        if (!v.path.depacketizer().next_unit(&unit)) break;
        // The decoder's result goes back together with the unit, so a unit taken here is completed
        // exactly once.
        v.path.depacketizer().complete_unit(unit, decoder.submit_decode_unit(unit));
    }
}

// Pings leave from the receiving socket, so the host sees the address and port where video is
// awaited, and a NAT on the way keeps its mapping open.
void ping_loop(void*) {
    VideoState& v = video();
    const ConnectionState& st = connection_state();
    sockaddr_storage target = st.host_address;
    if (target.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(target).sin6_port = htons(st.video_port);
    } else {
        reinterpret_cast<sockaddr_in&>(target).sin_port = htons(st.video_port);
    }
    const bool with_payload = st.video_ping_payload[0] != 0;
    std::uint32_t counter = 0;
    while (!is_thread_interrupted(v.ping_thread)) {
        std::uint8_t ping[20];
        int length = 4;
        if (with_payload) {
            ++counter;
            std::memcpy(ping, st.video_ping_payload, 16);
            // Most significant byte first: counter 258 becomes 0, 0, 1, 2. The first ping carries
            // 1.
            for (int i = 0; i < 4; ++i)
                ping[16 + i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
            length = 20;
        } else {
            std::memcpy(ping, "PING", 4);
        }
        (void)::sendto(v.rtp_socket, ping, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&target), st.host_address_length);
        interruptible_sleep(v.ping_thread, 500);
    }
}

// The flags say which optional threads exist; the receive thread must be running. All are
// interrupted before the first join, so they wind down together. Sockets close only after the
// joins, so no thread uses a closed descriptor, and the decoder is cleaned up once nothing here
// can submit to it.
void stop_threads_and_sockets(VideoState& v, bool ping, bool decode) {
    const DecoderCallbacks& decoder = connection_state().decoder;
    decoder.stop();
    v.path.depacketizer().stop();
    if (ping) interrupt_thread(v.ping_thread);
    interrupt_thread(v.receive_thread);
    if (decode) interrupt_thread(v.decode_thread);
    if (v.first_frame_socket != kInvalidSocket) shutdown_socket(v.first_frame_socket);
    if (ping) join_thread(v.ping_thread);
    join_thread(v.receive_thread);
    if (decode) join_thread(v.decode_thread);
    if (v.first_frame_socket != kInvalidSocket) close_socket(v.first_frame_socket);
    if (v.rtp_socket != kInvalidSocket) close_socket(v.rtp_socket);
    v.first_frame_socket = v.rtp_socket = kInvalidSocket;
    decoder.cleanup();
}

}  // namespace

void mark_key_frame_assembled() {
    video().key_frame_assembled.store(true);
}

std::uint64_t video_foreign_datagrams() {
    return video().path.foreign_datagrams();
}

int init_video_stream() {
    VideoState& v = video();
    const ConnectionState& st = connection_state();
    ReceivePathConfig receive;
    receive.packet_size = st.config.packet_size;
    receive.encrypted = (st.encryption_enabled & kEncryptionVideo) != 0;
    std::memcpy(receive.key, st.config.remote_input_aes_key, 16);
    receive.host = st.host_address;
    DepacketizerConfig depacketizer;
    depacketizer.host = st.host_version;
    depacketizer.video_format = st.negotiated_video_format;
    depacketizer.capabilities = st.decoder.capabilities;
    depacketizer.color_space = static_cast<std::uint8_t>(st.config.color_space);
    VideoQueueConfig queue;
    queue.host = st.host_version;
    queue.packet_size = st.config.packet_size;
    v.path.init(receive, depacketizer, queue);
    v.received_any.store(false);
    v.first_packet_ms = 0;
    v.key_frame_assembled.store(false);
    return 0;
}

// Returns 0, the decoder's setup code, a socket error or -1. A failure after setup undoes what was
// started, so the caller has nothing to stop.
int start_video_stream() {
    VideoState& v = video();
    ConnectionState& st = connection_state();
    const DecoderCallbacks& decoder = st.decoder;
    v.first_frame_socket = kInvalidSocket;

    const int setup = decoder.setup(static_cast<int>(st.negotiated_video_format), st.config.width,
                                    st.config.height, st.config.fps, st.arguments.render_context,
                                    st.arguments.decoder_flags);
    if (setup != 0) return setup;

    v.rtp_socket = open_udp_socket(st.host_address.ss_family, nullptr, 0,
                                   st.config.packet_size * 2048 + 32768);
    if (v.rtp_socket == kInvalidSocket) {
        decoder.cleanup();
        return last_socket_error();
    }
    decoder.start();
    if (spawn_named_thread("VideoRecv", receive_loop, nullptr, v.receive_thread) != 0) {
        decoder.stop();
        close_socket(v.rtp_socket);
        v.rtp_socket = kInvalidSocket;
        decoder.cleanup();
        return -1;
    }
    // Either capability bit alone rules out the decode thread.
    v.decode_thread_used =
        (decoder.capabilities & (kCapabilityDirectSubmit | kCapabilityPullRenderer)) == 0;
    if (v.decode_thread_used &&
        spawn_named_thread("VideoDec", decode_loop, nullptr, v.decode_thread) != 0) {
        decoder.stop();
        interrupt_thread(v.receive_thread);
        join_thread(v.receive_thread);
        close_socket(v.rtp_socket);
        v.rtp_socket = kInvalidSocket;
        decoder.cleanup();
        return -1;
    }
    if (st.host_version.major == 3) {
        v.first_frame_socket =
            open_tcp_with_timeout(st.host_address, st.host_address_length, kFirstFramePort, 10);
        if (v.first_frame_socket == kInvalidSocket) {
            // Saved first, because the teardown makes socket calls that could replace it.
            const int error = last_socket_error();
            stop_threads_and_sockets(v, false, v.decode_thread_used);
            return error;
        }
    }
    // Pinging starts last, so the receive thread is already reading when the host first hears from
    // this socket.
    if (spawn_named_thread("VideoPing", ping_loop, nullptr, v.ping_thread) != 0) {
        stop_threads_and_sockets(v, false, v.decode_thread_used);
        return -1;
    }
    if (v.first_frame_socket != kInvalidSocket) {
        close_socket(v.first_frame_socket);
        v.first_frame_socket = kInvalidSocket;
    }
    return 0;
}

// Call only after a successful start: the ping thread is joined unconditionally.
void stop_video_stream() {
    VideoState& v = video();
    if (!v.received_any.load()) core_log("No video traffic was ever received from the host!\n");
    stop_threads_and_sockets(v, true, v.decode_thread_used);
}

void destroy_video_stream() {
    VideoState& v = video();
    v.path.depacketizer().destroy();
    v.path.queue().clear();
}

}  // namespace tessaline::core
