/*
 * Runs the control stream to the host, over ENet or, for hosts below major 5, over TCP. Init
 * resets the shared state and picks the message table; start connects, sends start A and start B
 * and launches the threads; stop wakes and joins them and then closes the transport; destroy frees
 * ciphers and leftover queue entries, so it has to come last. On ENet, the receive thread reads
 * packets, ends the stream on a termination and queues other requests for a callback thread, which
 * calls the application's listener. Senders on other threads share the ENet host with the receive
 * thread under enet_lock.
 */
#include "control/control_stream.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "control/control_state.h"
#include "control/enet_service.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/socket_errors.h"

namespace tessaline::core {
namespace {

ControlState g_control;

constexpr std::uint16_t kTcpControlPort = 47995;
// Asked for at connect time. ENet may settle on fewer, so send_control_message checks the peer's
// own count.
constexpr std::uint8_t kChannelCount = 48;
// ENet's timestamps are 32-bit and wrap. A difference of a day or more is taken to mean that the
// subtraction went below zero.
constexpr std::uint32_t kDayMs = 86400000;

// The link sits inside the entry, so queueing needs no second allocation. Whoever takes an entry
// off the queue deletes it: the callback thread, or destroy_control_stream for what is left.
struct CallbackEntry {
    QueueEntry link;
    HostRequest request;
};

const std::uint8_t* input_key() {
    return connection_state().config.remote_input_aes_key;
}

// Raises the flag in send_control_message's frame, which tells the sender that the packet pointer
// is dead.
void on_packet_freed(ENetPacket* packet) {
    *static_cast<bool*>(packet->userData) = true;
}

// A packet on this list has been sent and awaits its acknowledgement. Only pointers are compared,
// the packet is not read. The caller holds enet_lock, since servicing the host changes the list.
bool among_sent_commands(ENetPeer* peer, ENetPacket* packet) {
    for (ENetListIterator it = enet_list_begin(&peer->sentReliableCommands);
         it != enet_list_end(&peer->sentReliableCommands); it = enet_list_next(it)) {
        if (reinterpret_cast<ENetOutgoingCommand*>(it)->packet == packet) return true;
    }
    return false;
}

// A 12-byte datagram whose first command is a disconnect: held back so that a termination
// message right behind it is still read before the channel is declared lost.
int disconnect_intercept(ENetHost* host, ENetEvent*) {
    // Twelve bytes are ENet's 4-byte datagram header plus the 8-byte disconnect command; the low
    // four bits of byte 4 are the command number. Returning 1 makes ENet treat the datagram as
    // dealt with, so no disconnect event arises from it.
    if (host->receivedDataLength == 12 &&
        (host->receivedData[4] & 0x0F) == ENET_PROTOCOL_COMMAND_DISCONNECT) {
        core_log("ENet disconnect event pending\n");
        g_control.disconnect_pending.store(true);
        return 1;
    }
    return 0;
}

// The fallback keeps a failure from being returned as 0, which start_control_stream takes for
// success.
int socket_error_or(int fallback) {
    const int error = last_socket_error();
    return error != 0 ? error : fallback;
}

bool tcp_send_all(const std::vector<std::uint8_t>& bytes) {
    return send_in_pieces(g_control.tcp_socket, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size())) >= 0;
}

// TCP may deliver a message in fragments, so reading goes on until n bytes are in. A signal only
// repeats the read; a close by the host or an error ends it with false.
bool tcp_receive_exactly(std::uint8_t* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::recv(g_control.tcp_socket, out + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r < 0) capture_socket_error();
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Type, length and payload, with both numbers little-endian. Start A for generation 3 becomes 07
// 14 02 00 00 00.
std::vector<std::uint8_t> tcp_message(std::uint16_t type, std::size_t length, const void* payload) {
    std::vector<std::uint8_t> bytes(4 + length);
    bytes[0] = static_cast<std::uint8_t>(type);
    bytes[1] = static_cast<std::uint8_t>(type >> 8);
    bytes[2] = static_cast<std::uint8_t>(length);
    bytes[3] = static_cast<std::uint8_t>(length >> 8);
    if (length != 0) std::memcpy(bytes.data() + 4, payload, length);
    return bytes;
}

void deliver(const HostRequest& r) {
    const ListenerCallbacks& l = connection_state().listener;
    switch (r.kind) {
        case kCtlRumble:
            l.rumble(r.controller, r.low, r.high);
            break;
        case kCtlHdrMode:
            // Passes the current state, not the one in the request, so the application gets the
            // latest value even if a newer message has arrived since this one was queued.
            l.set_hdr_mode(g_control.hdr_enabled.load());
            break;
        case kCtlRumbleTriggers:
            l.rumble_triggers(r.controller, r.low, r.high);
            break;
        case kCtlMotionEvent:
            l.set_motion_event_state(r.controller, r.motion_type, r.report_rate);
            break;
        case kCtlControllerLed:
            l.set_controller_led(r.controller, r.red, r.green, r.blue);
            break;
        case kCtlAdaptiveTriggers: {
            // The request is const, so the effect arrays are handed over from a local copy that
            // lives until the call returns.
            HostRequest copy = r;
            l.set_adaptive_triggers(r.controller, r.event_flags, r.left_type, r.right_type,
                                    copy.left_effect, copy.right_effect);
            break;
        }
        default:
            break;
    }
}

// HDR requests merge whatever their controller field says; rumble, trigger rumble and LED requests
// merge for the same controller. Motion and adaptive trigger requests are kept apart: two motion
// requests for one controller may concern different motion types.
bool collapses(const HostRequest& current, const HostRequest& next) {
    if (current.kind != next.kind) return false;
    if (current.kind == kCtlHdrMode) return true;
    const bool merged_kind = current.kind == kCtlRumble || current.kind == kCtlRumbleTriggers ||
                             current.kind == kCtlControllerLed;
    return merged_kind && current.controller == next.controller;
}

void callback_thread(void*) {
    for (;;) {
        void* data = nullptr;
        // Any result other than an entry ends the thread, which is how shutting the queue down
        // stops it.
        if (g_control.callback_queue.wait(&data) != kQueueOk) return;
        auto* entry = static_cast<CallbackEntry*>(data);
        // Only the newest of a run of the same request reaches the application.
        for (;;) {
            void* next = nullptr;
            if (g_control.callback_queue.peek(&next) != kQueueOk) break;
            // Only neighbours merge, so order is kept. Rumble for controller 0 at 100, again for 0
            // at 0, then for 1 is delivered as 0 at 0 and then 1.
            if (!collapses(entry->request, static_cast<CallbackEntry*>(next)->request)) break;
            g_control.callback_queue.poll(&next);
            delete entry;
            entry = static_cast<CallbackEntry*>(next);
        }
        deliver(entry->request);
        delete entry;
    }
}

// Runs on the receive thread and does not call the application itself, so a slow callback cannot
// hold up the network. If the entry cannot be queued it is still owned here and is deleted, and
// the request is lost.
void queue_host_request(const HostRequest& request) {
    auto* entry = new (std::nothrow) CallbackEntry{};
    if (entry == nullptr) return;
    entry->request = request;
    const int result = g_control.callback_queue.offer(entry, &entry->link);
    if (result != kQueueOk) {
        core_log("Failed to queue async callback: %d\n", result);
        delete entry;
    }
}

// Handles one received packet; true when the receive thread must end.
bool handle_packet(const ENetPacket* packet) {
    const auto message =
        read_control_packet(packet->data, packet->dataLength, g_control.table->encrypted,
                            g_control.decryptor, input_key(), g_control.v2_iv);
    // An unreadable packet is dropped and the stream carries on.
    if (!message) return false;
    const HostMessage host_message =
        interpret_host_message(*g_control.table, g_control.sunshine, *message);
    switch (host_message.kind) {
        case HostMessage::Kind::Ignored:
            return false;
        case HostMessage::Kind::Request:
            if (host_message.request.kind == kCtlHdrMode) {
                // Stored before the request is queued, because deliver reads this flag when it
                // calls the application.
                g_control.hdr_enabled.store(host_message.request.hdr_enabled);
                if (host_message.has_hdr_metadata) {
                    // get_hdr_metadata copies these values on its caller's thread; the lock keeps
                    // it from seeing a half-written set.
                    std::lock_guard lock(g_control.hdr_mutex);
                    std::memcpy(g_control.hdr_metadata, host_message.hdr_metadata,
                                sizeof g_control.hdr_metadata);
                }
            }
            queue_host_request(host_message.request);
            return false;
        case HostMessage::Kind::Termination:
            break;
    }
    if (host_message.long_reason) {
        core_log("Server notified termination reason: 0x%08x\n", host_message.reason);
    } else {
        core_log("Server notified termination reason: 0x%04x\n", host_message.reason);
    }
    // A nonzero last frame tells an ending after video had arrived from one before it, which
    // decides between 0 and -102 for the two ordinary reasons.
    const int code = termination_code(host_message.reason, host_message.long_reason,
                                      g_control.quality_last_frame.load() != 0);
    {
        // The lock is given up before the report below, so the application's callback does not run
        // while senders are shut out. This form of disconnect resets the peer at once and raises
        // no event, so the ending is reported once here.
        std::lock_guard lock(g_control.enet_lock);
        enet_peer_disconnect_now(g_control.peer, 0);
    }
    report_control_termination(code);
    return true;
}

// Time until ENet's next timer, as ENet itself would compute it.
std::uint32_t enet_wait_ms() {
    ENetHost* host = g_control.host;
    ENetPeer* peer = g_control.peer;
    const std::uint32_t now = host->serviceTime;
    // Distance between two wrapping stamps in either direction. A stamp 5 ms ahead of now gives
    // 0xFFFFFFFB, which is over a day, so it is turned round to 5.
    auto elapsed = [now](std::uint32_t stamp) {
        const std::uint32_t d = now - stamp;
        return d >= kDayMs ? stamp - now : d;
    };
    const std::uint32_t until = peer->nextTimeout - now;
    // With the next timeout 40 ms away the wait is 41, so the thread does not wake just short of
    // it. A time already past gives 10.
    std::uint32_t timeout = until >= kDayMs ? 10 : until + 1;
    if (peer->lastSendTime != 0 && peer->lastReceiveTime != 0) {
        const std::uint32_t since =
            std::min(elapsed(peer->lastSendTime), elapsed(peer->lastReceiveTime));
        // Zero when the ping is due, so that the next service call sends it at once. With an
        // interval of 500 and traffic 120 and 200 ms ago, the more recent counts and 380 ms
        // remain.
        if (peer->pingInterval <= since) return 0;
        return std::min(timeout, peer->pingInterval - since);
    }
    return std::min(timeout, peer->pingInterval);
}

// Handles one service result; true when the thread must end.
bool handle_event(int result, ENetEvent& event) {
    // Failures and disconnects are reported here, before the thread ends; a termination message is
    // reported by handle_packet.
    if (result < 0) {
        const int error = socket_error_or(-1);
        core_log("Control stream connection failed: %d\n", error);
        report_control_termination(error);
        return true;
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        core_log("Control stream received unexpected disconnect event\n");
        report_control_termination(-1);
        return true;
    }
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        const bool end = handle_packet(event.packet);
        // Released only after handling. What handle_packet queues holds copies, so nothing refers
        // to the packet's data by now.
        enet_packet_destroy(event.packet);
        return end;
    }
    return false;
}

void receive_thread(void*) {
    // Over TCP there is nothing to listen for: control_transaction reads the replies itself.
    if (g_control.tcp) return;
    while (!is_thread_interrupted(g_control.receive_thread)) {
        ENetEvent event{};
        int result;
        std::uint32_t wait_ms = 0;
        {
            // Service is called without waiting, and the wait further down happens outside the
            // lock, so senders can get in between.
            std::lock_guard lock(g_control.enet_lock);
            result = enet_host_service(g_control.host, &event, 0);
            if (result == 0) wait_ms = enet_wait_ms();
        }
        if (result != 0) {
            if (handle_event(result, event)) return;
            continue;
        }
        if (!g_control.disconnect_pending.load()) {
            // The interrupt flag lets a signal end the wait early, which brings the loop back to
            // its interruption check.
            enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
            enet_socket_wait(g_control.host->socket, &condition, wait_ms);
            continue;
        }
        // After a held-back disconnect this runs in two steps. First 100 ms with the intercept
        // still in place, so a termination message can arrive. If nothing comes, the intercept is
        // removed and ENet gets 1000 ms to take in a repeated disconnect as a normal event. If
        // that passes too, the loss is reported as -1.
        bool intercept_installed;
        {
            std::lock_guard lock(g_control.enet_lock);
            intercept_installed = g_control.host->intercept != nullptr;
            result = enet_host_service(g_control.host, &event, intercept_installed ? 100 : 1000);
            if (result == 0 && intercept_installed) g_control.host->intercept = nullptr;
        }
        if (result != 0) {
            if (handle_event(result, event)) return;
        } else if (!intercept_installed) {
            core_log("Disconnect event timeout expired\n");
            report_control_termination(-1);
            return;
        }
    }
}

int connect_tcp() {
    ConnectionState& st = connection_state();
    g_control.tcp_socket =
        open_tcp_with_timeout(st.host_address, st.host_address_length, kTcpControlPort, 10);
    if (g_control.tcp_socket == kInvalidSocket) return socket_error_or(-1);
    // Messages here are small and wait for a reply; without this, TCP could hold them back to
    // gather more data.
    enable_no_delay(g_control.tcp_socket);
    return 0;
}

// The peer lives in memory owned by the host, so both pointers are cleared together, under the
// lock control_rtt takes before it reads the peer.
void destroy_enet_host() {
    std::lock_guard lock(g_control.rtt_lock);
    if (g_control.host != nullptr) enet_host_destroy(g_control.host);
    g_control.host = nullptr;
    g_control.peer = nullptr;
}

int connect_enet() {
    ConnectionState& st = connection_state();
    ENetAddress remote{};
    if (!enet_address_from(st.host_address, st.control_port, remote, "Control stream"))
        return kWsaEafnosupport;
    ENetAddress local{};
    // The ENet socket is IPv4, so a local address of another family is not bound and the system
    // picks the interface. Port 0 lets it choose a free port.
    const bool bind_local = st.local_address_length != 0 && st.local_address.ss_family == AF_INET;
    if (bind_local) {
        local.host = reinterpret_cast<const sockaddr_in&>(st.local_address).sin_addr.s_addr;
        local.port = 0;
    }
    ENetHost* host = enet_host_create(bind_local ? &local : nullptr, 1, kChannelCount, 0, 0);
    if (host == nullptr) {
        const int error = socket_error_or(-1);
        core_log("Failed to establish ENet connection on UDP port %u: error %d\n",
                 static_cast<unsigned>(st.control_port), error);
        return error;
    }
    host->intercept = disconnect_intercept;
    keep_from_child_processes(host->socket);
    // The packaged ENet has no quality-of-service option; the socket is marked directly.
    enable_qos_marking(host->socket, AF_INET);
    ENetPeer* peer = enet_host_connect(host, &remote, kChannelCount, st.control_connect_data);
    {
        // Published under the lock because control_rtt may ask from another thread while the
        // connection is still being made.
        std::lock_guard lock(g_control.rtt_lock);
        g_control.host = host;
        g_control.peer = peer;
    }
    ENetEvent event{};
    const int result = peer != nullptr ? enet_service_interruptible(host, &event, 10000) : -1;
    if (result > 0 && event.type == ENET_EVENT_TYPE_CONNECT) {
        // Sends the acknowledgement that completes ENet's handshake now, without waiting for the
        // next service call.
        enet_host_flush(host);
        // With minimum and maximum equal, the peer counts as lost once a reliable command has gone
        // unacknowledged for 10000 ms.
        enet_peer_timeout(peer, 2, 10000, 10000);
        return 0;
    }
    int code;
    if (result == 0) {
        core_log("Failed to establish ENet connection on UDP port %u: timed out\n",
                 static_cast<unsigned>(st.control_port));
        code = kWsaEtimedout;
    } else if (result < 0) {
        code = socket_error_or(-1);
        core_log("Failed to establish ENet connection on UDP port %u: error %d\n",
                 static_cast<unsigned>(st.control_port), code);
    } else {
        // Takes the socket error if there is one, else the event's number, else -1, so the code is
        // not zero.
        code = last_socket_error() != 0 ? last_socket_error()
                                        : (event.type != 0 ? static_cast<int>(event.type) : -1);
        core_log(
            "Failed to establish ENet connection on UDP port %u: unexpected event %d (error: %d)\n",
            static_cast<unsigned>(st.control_port), static_cast<int>(event.type),
            last_socket_error());
    }
    // Forgets the peer without telling the host, then frees everything, so a failed connection
    // leaves no transport for start_control_stream to close.
    if (peer != nullptr) enet_peer_reset(peer);
    destroy_enet_host();
    return code;
}

// Records which threads really began, because joining one that was never spawned is not valid. A
// start that fails halfway and a normal stop both rely on it.
struct StartedThreads {
    bool receive = false, loss = false, idr = false, callback = false, rfi = false;
};

// The first four are interrupted before the first join, so they wind down side by side. Callers
// must already have set the stop flag and woken the queues, the event and the TCP socket, or a
// join could wait on a blocked thread.
void end_threads(const StartedThreads& started) {
    ControlState& c = g_control;
    if (started.loss) interrupt_thread(c.loss_thread);
    if (started.idr) interrupt_thread(c.idr_thread);
    if (started.receive) interrupt_thread(c.receive_thread);
    if (started.callback) interrupt_thread(c.callback_thread);
    if (started.loss) join_thread(c.loss_thread);
    if (started.idr) join_thread(c.idr_thread);
    if (started.receive) join_thread(c.receive_thread);
    if (started.callback) join_thread(c.callback_thread);
    if (started.rfi) {
        interrupt_thread(c.rfi_thread);
        join_thread(c.rfi_thread);
    }
}

// Called after end_threads, so the control threads no longer use the host while it is taken down.
// On TCP the peer is null and only the socket is closed.
void close_transport(bool gracefully) {
    ControlState& c = g_control;
    if (c.peer != nullptr) {
        if (gracefully) {
            enet_disconnect_gracefully(c.host, c.peer, 2000);
        } else {
            enet_peer_disconnect_now(c.peer, 0);
        }
    }
    destroy_enet_host();
    if (c.tcp_socket != kInvalidSocket) {
        close_socket(c.tcp_socket);
        c.tcp_socket = kInvalidSocket;
    }
}

// Outlives start_control_stream so that stop knows what to join. It is cleared again after a
// failed start and after a stop, so a further stop joins nothing.
StartedThreads g_started;

}  // namespace

ControlState& control_state() {
    return g_control;
}

void report_control_termination(int code) {
    connection_state().listener.connection_terminated(code);
}

// Must run before each start: it clears the stop flag, the pointers and the sequence counter left
// by an earlier session. The ciphers made here are released by destroy_control_stream, and no
// connection is opened yet.
int init_control_stream() {
    ConnectionState& st = connection_state();
    ControlState& c = g_control;
    c.stopping.store(false);
    c.idr_event.clear();
    // These limits bound the backlog. With the callback queue at 30, further host requests are
    // refused and dropped until the application catches up.
    c.invalidation_queue.init(20);
    c.fec_status_queue.init(8);
    c.callback_queue.init(30);
    c.table = &control_table_for(st.host_version);
    c.tcp = st.host_version.major < 5;
    c.sunshine = st.host_version.is_sunshine();
    c.v2_iv = (st.encryption_enabled & kEncryptionControlV2) != 0;
    c.send_sequence = 0;
    c.disconnect_pending.store(false);
    c.tcp_socket = kInvalidSocket;
    c.host = nullptr;
    c.peer = nullptr;
    reset_feedback_state();
    c.encryptor = cipher_create();
    c.decryptor = cipher_create();
    c.hdr_enabled.store(false);
    {
        std::lock_guard lock(c.hdr_mutex);
        std::memset(c.hdr_metadata, 0, sizeof c.hdr_metadata);
    }
    g_started = StartedThreads{};
    return 0;
}

int start_control_stream() {
    ControlState& c = g_control;
    const int connected = c.tcp ? connect_tcp() : connect_enet();
    if (connected != 0) {
        // No thread has been started at this point, so there is nothing to join.
        c.stopping.store(true);
        return connected;
    }

    StartedThreads& started = g_started;
    int error = 0;
    // Started before the first message because, on ENet, this thread takes in the host's
    // acknowledgements and answers.
    if (spawn_named_thread("ControlRecv", receive_thread, nullptr, c.receive_thread) != 0) {
        error = -1;
    } else {
        started.receive = true;
    }
    if (error == 0) {
        const std::uint8_t start_a[2] = {0, 0};
        // The length comes from the table and is 2 in every one, matching the array. Start B
        // follows only if this succeeds: 16 bytes for generation 3, one zero byte for the rest.
        if (!control_transaction(c.table->types[kCtlStartA], c.table->lengths[kCtlStartA], start_a,
                                 0)) {
            error = socket_error_or(-1);
            core_log("Start A failed: %d\n", error);
        }
    }
    if (error == 0 && !control_transaction(c.table->types[kCtlStartB], c.table->lengths[kCtlStartB],
                                           c.table->start_b, 0)) {
        error = socket_error_or(-1);
        core_log("Start B failed: %d\n", error);
    }
    if (error == 0) {
        if (spawn_named_thread("LossStats", loss_stats_thread, nullptr, c.loss_thread) != 0)
            error = -1;
        else
            started.loss = true;
    }
    if (error == 0) {
        if (spawn_named_thread("ReqIdrFrame", request_idr_thread, nullptr, c.idr_thread) != 0)
            error = -1;
        else
            started.idr = true;
    }
    if (error == 0) {
        if (spawn_named_thread("CtrlAsyncCb", callback_thread, nullptr, c.callback_thread) != 0)
            error = -1;
        else
            started.callback = true;
    }
    // Stored even after an earlier error; the thread itself is started only if the error is still
    // clear.
    c.rfi_thread_used = rfi_usable();
    if (error == 0 && c.rfi_thread_used) {
        if (spawn_named_thread("InvRefFrames", invalidate_ref_frames_thread, nullptr,
                               c.rfi_thread) != 0)
            error = -1;
        else
            started.rfi = true;
    }
    if (error == 0) return 0;

    // Undoes a partial start in the order stop uses: raise the flag, wake whatever may be blocked,
    // join, and only then close the transport the threads were using.
    c.stopping.store(true);
    if (c.tcp_socket != kInvalidSocket) shutdown_socket(c.tcp_socket);
    c.idr_event.set();
    c.callback_queue.shutdown();
    c.invalidation_queue.shutdown();
    c.fec_status_queue.shutdown();
    end_threads(started);
    started = StartedThreads{};
    close_transport(false);
    return error;
}

// The flag is set before anything is woken, so a thread that comes out of its wait already sees
// that it should end. The transport is closed last, with up to 2000 ms for a graceful disconnect.
void stop_control_stream() {
    ControlState& c = g_control;
    c.stopping.store(true);
    c.invalidation_queue.shutdown();
    c.fec_status_queue.shutdown();
    c.callback_queue.drain();
    c.idr_event.set();
    // Makes a blocked receive return, so a thread inside control_transaction gives up its lock and
    // can be joined.
    if (c.tcp_socket != kInvalidSocket) shutdown_socket(c.tcp_socket);
    end_threads(g_started);
    g_started = StartedThreads{};
    close_transport(true);
}

// Valid only after the threads have been joined, since they use the ciphers and queues released
// here.
void destroy_control_stream() {
    ControlState& c = g_control;
    cipher_destroy(c.encryptor);
    cipher_destroy(c.decryptor);
    c.encryptor = c.decryptor = nullptr;
    free_queued_invalidations();
    free_queued_fec_status();
    for (QueueEntry* e = c.callback_queue.destroy(); e != nullptr;) {
        // The link is part of the entry, so the next pointer has to be read before the entry is
        // deleted.
        QueueEntry* next = e->next;
        delete static_cast<CallbackEntry*>(e->data);
        e = next;
    }
}

bool hdr_mode_enabled() {
    return g_control.hdr_enabled.load();
}

// Frames one message, encrypts it if the table says so, queues it on the peer and, unless
// more_data is set, pushes it out. It returns false when there is no connection, or when sealing,
// allocation or queueing fails; true means handed to ENet, not that the host has received it.
bool send_control_message(std::uint16_t type, std::size_t length, const void* payload,
                          std::uint8_t channel, std::uint32_t packet_flags, bool more_data) {
    ControlState& c = g_control;
    if (c.host == nullptr || c.peer == nullptr) return false;
    // Only Sunshine hosts get the caller's flags and channel. Others receive everything reliable
    // and on channel 0.
    const std::uint32_t flags =
        c.sunshine ? packet_flags : std::uint32_t{ENET_PACKET_FLAG_RELIABLE};
    std::unique_lock lock(c.enet_lock, std::defer_lock);
    ENetPacket* packet = nullptr;
    if (c.table->encrypted) {
        // Locked before sealing: the cipher context and the counter are shared, and packets must
        // be queued in the order of their sequence numbers. The counter moves on even if sealing
        // fails, so a number is not used twice. The plain form needs neither and locks later.
        lock.lock();
        std::vector<std::uint8_t> sealed;
        if (!seal_control_message(c.encryptor, input_key(), c.v2_iv, c.send_sequence++, type,
                                  static_cast<const std::uint8_t*>(payload), length, sealed)) {
            core_log("Failed to encrypt control stream message\n");
            return false;
        }
        packet = enet_packet_create(sealed.data(), sealed.size(), flags);
    } else {
        std::vector<std::uint8_t> plain(2 + length);
        plain[0] = static_cast<std::uint8_t>(type);
        plain[1] = static_cast<std::uint8_t>(type >> 8);
        if (length != 0) std::memcpy(plain.data() + 2, payload, length);
        packet = enet_packet_create(plain.data(), plain.size(), flags);
        lock.lock();
    }
    if (packet == nullptr) return false;

    // Lives in this frame and is set by the free callback. An acknowledged packet can be freed by
    // the receive thread while the lock is down, and the flag shows that the pointer must no
    // longer be used.
    bool freed = false;
    packet->userData = &freed;
    packet->freeCallback = on_packet_freed;
    const std::uint8_t ch = (c.sunshine && channel < c.peer->channelCount) ? channel : 0;
    if (enet_peer_send(c.peer, ch, packet) < 0) {
        core_log("Failed to send ENet control packet\n");
        // ENet did not take the packet, so it is still owned here. The callback is removed first,
        // as no one needs the notice.
        packet->freeCallback = nullptr;
        enet_packet_destroy(packet);
        return false;
    }
    // With more_data set the packet stays queued until a later send or flush_control_stream pushes
    // it out.
    if (!more_data) {
        // Flushing sends what is queued without taking events that belong to ControlRecv.
        enet_host_flush(c.host);
        if (flags & ENET_PACKET_FLAG_RELIABLE) {
            // Waits up to ten rounds of 1 ms for a reliable packet to leave. The lock is dropped
            // during the sleep so that the receive thread can process acknowledgements, which may
            // open room for it. An acknowledged packet is freed, hence the check of the flag
            // before the list is searched.
            for (int i = 0; i < 10 && c.peer->state == ENET_PEER_STATE_CONNECTED && !freed &&
                            !among_sent_commands(c.peer, packet);
                 ++i) {
                lock.unlock();
                platform_sleep(1);
                lock.lock();
                enet_host_flush(c.host);
            }
            if (c.peer->state == ENET_PEER_STATE_CONNECTED && !freed &&
                !among_sent_commands(c.peer, packet)) {
                core_log(
                    "Control message took over 10 ms to send (net latency: %u ms | packet loss: "
                    "%f%%)\n",
                    c.peer->roundTripTime,
                    c.peer->packetLoss * 100.0 / double{ENET_PEER_PACKET_LOSS_SCALE});
            }
        }
    }
    // The packet may outlive this call, and its callback would then write to a variable that is
    // gone. This must happen with the lock still held.
    if (!freed) packet->freeCallback = nullptr;
    return true;
}

bool control_transaction(std::uint16_t type, std::size_t length, const void* payload,
                         std::uint8_t channel) {
    ControlState& c = g_control;
    if (!c.tcp)
        return send_control_message(type, length, payload, channel, ENET_PACKET_FLAG_RELIABLE,
                                    false);
    // Held from request to reply, so that a second caller cannot read the answer meant for the
    // first.
    std::lock_guard lock(c.tcp_lock);
    if (c.tcp_socket == kInvalidSocket || !tcp_send_all(tcp_message(type, length, payload)))
        return false;
    std::uint8_t header[4];
    if (!tcp_receive_exactly(header, 4)) return false;
    // The reply's length is in bytes 2 and 3, so 04 00 means four more bytes. They are read and
    // dropped because the next reply must start at its header. Success means that a complete reply
    // came; its content is not looked at.
    std::vector<std::uint8_t> discard(static_cast<std::size_t>(header[2] | (header[3] << 8)));
    return discard.empty() || tcp_receive_exactly(discard.data(), discard.size());
}

// Loss statistics over TCP go without a reply.
bool control_send_tcp(std::uint16_t type, std::size_t length, const void* payload) {
    ControlState& c = g_control;
    // The same lock as in control_transaction, so these bytes do not land in the middle of another
    // message.
    std::lock_guard lock(c.tcp_lock);
    return c.tcp_socket != kInvalidSocket && tcp_send_all(tcp_message(type, length, payload));
}

// Returns 0 once the packet is with ENet and -1 otherwise. TCP hosts are refused, as their tables
// have no code for input.
int send_input_packet_on_control_stream(const std::uint8_t* packet, std::size_t length,
                                        std::uint8_t channel, std::uint32_t packet_flags,
                                        bool more_data) {
    if (g_control.tcp) return -1;
    return send_control_message(g_control.table->types[kCtlInputData], length, packet, channel,
                                packet_flags, more_data)
               ? 0
               : -1;
}

// Pushes out what was queued with more_data. On TCP nothing is held back here, so there is nothing
// to do.
void flush_control_stream() {
    if (g_control.tcp) return;
    std::lock_guard lock(g_control.enet_lock);
    if (g_control.host != nullptr) enet_host_flush(g_control.host);
}

// Takes rtt_lock and not enet_lock, so a query does not wait while the receive thread services the
// host. Either pointer may be null if that value is not wanted. False means there is no connected
// peer, and the outputs are left as they were.
bool control_rtt(std::uint32_t* rtt_ms, std::uint32_t* variance_ms) {
    std::lock_guard lock(g_control.rtt_lock);
    ENetPeer* peer = g_control.peer;
    if (peer == nullptr || peer->state != ENET_PEER_STATE_CONNECTED) return false;
    if (rtt_ms != nullptr) *rtt_ms = peer->roundTripTime;
    if (variance_ms != nullptr) *variance_ms = peer->roundTripTimeVariance;
    return true;
}

}  // namespace tessaline::core

namespace tessaline::core {

// Gives false, leaving the output untouched, unless the host is Sunshine and HDR is on at the
// moment.
bool get_hdr_metadata(HdrMetadata* out) {
    ControlState& c = control_state();
    if (!connection_state().host_version.is_sunshine() || !c.hdr_enabled.load()) return false;
    std::lock_guard lock(c.hdr_mutex);
    std::memcpy(out->values, c.hdr_metadata, sizeof out->values);
    return true;
}

}  // namespace tessaline::core
