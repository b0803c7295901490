// State shared by the control stream's own threads and its feedback threads. One instance, reset
// by init_control_stream.
#pragma once

#include <enet/enet.h>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "control/control_messages.h"
#include "core/bounded_queue.h"
#include "core/cipher.h"
#include "core/platform.h"
#include "core/sockets.h"

namespace tessaline::core {

struct InvalidationEntry {
    QueueEntry link;
    std::uint32_t first_frame;
    std::uint32_t last_frame;
    std::uint8_t kind;  // 1 range, 0 LTR acknowledgement of first_frame
};

struct FecStatusEntry {
    QueueEntry link;
    std::uint8_t message[21];
};

struct ControlState {
    const ControlTable* table = nullptr;
    std::atomic<bool> stopping{false};
    bool tcp = false;  // hosts below major 5
    bool sunshine = false;
    bool v2_iv = false;

    std::atomic<bool> hdr_enabled{false};
    std::mutex hdr_mutex;
    std::uint16_t hdr_metadata[13]{};
    BoundedQueue callback_queue;

    // Feedback.
    bool idr_by_start_a = false;
    bool periodic_ping_form = false;
    std::atomic<std::uint32_t> last_frame{0};
    std::atomic<std::uint32_t> quality_last_frame{0};
    // From here to `poor`: the connection-quality window, owned by the video receive thread
    // (quality is tracked there, block by block); set at the stream's start before that thread
    // runs, touched by no other thread after.
    std::uint64_t quality_start_ms = 0;
    std::uint64_t window_start_ms = 0;
    std::int32_t window_received = 0;
    std::int32_t window_expected = 0;
    std::int32_t previous_loss_percent = 0;
    bool poor = false;
    Event idr_event;
    BoundedQueue invalidation_queue;
    BoundedQueue fec_status_queue;
    bool rfi_thread_used = false;

    // Transport. enet_lock guards the host, the peer and send_sequence once the threads run;
    // tcp_lock keeps one TCP transaction whole; rtt_lock lets the round-trip read race no
    // teardown.
    Mutex enet_lock;
    Mutex tcp_lock;
    Mutex rtt_lock;
    std::uint32_t send_sequence = 0;
    std::atomic<bool> disconnect_pending{false};
    Socket tcp_socket = kInvalidSocket;
    ENetHost* host = nullptr;
    ENetPeer* peer = nullptr;
    CipherContext* encryptor = nullptr;
    CipherContext* decryptor = nullptr;

    PlatformThread receive_thread;
    PlatformThread callback_thread;
    PlatformThread loss_thread;
    PlatformThread idr_thread;
    PlatformThread rfi_thread;
};

ControlState& control_state();

// The feedback side's part of init, start and stop.
void reset_feedback_state();
void loss_stats_thread(void*);
void request_idr_thread(void*);
void invalidate_ref_frames_thread(void*);
void free_queued_invalidations();
void free_queued_fec_status();

// TCP transport: one message without waiting for a reply.
bool control_send_tcp(std::uint16_t type, std::size_t length, const void* payload);

// Reports termination through the connection's one termination report.
void report_control_termination(int code);

}  // namespace tessaline::core
