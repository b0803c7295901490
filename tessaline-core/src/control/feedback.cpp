// The video feedback of the control stream: what the video side reports and asks for, and the
// three threads that carry it to the host.
#include <cstring>
#include <new>

#include "control/control_state.h"
#include "control/control_stream.h"
#include "core/connection.h"
#include "core/core_log.h"
#include "core/socket_errors.h"

namespace tessaline::core {
namespace {

// Writes the low bytes of v, lowest first, whatever the machine's byte order: 300 in 4 bytes
// becomes 2C 01 00 00. bytes must not exceed 8, the width of v.
void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A send can fail without setting a socket error; -1 then keeps the termination from being
// reported with code 0.
int socket_error_or_minus_one() {
    const int error = last_socket_error();
    return error != 0 ? error : -1;
}

// Only for the invalidation queue, since the cast fixes the entry type. The link sits inside the
// entry, so next has to be read before the delete.
void free_entries(QueueEntry* e) {
    while (e != nullptr) {
        QueueEntry* next = e->next;
        delete static_cast<InvalidationEntry*>(e->data);
        e = next;
    }
}

// Both frame numbers are widened to 8 bytes; the last 8 bytes of the payload stay zero.
bool send_invalidation(std::uint32_t first, std::uint32_t last) {
    const ControlState& c = control_state();
    std::uint8_t payload[24] = {};
    put_le(payload, first, 8);
    put_le(payload + 8, last, 8);
    return control_transaction(c.table->types[kCtlInvalidateRefFrames], sizeof payload, payload, 1);
}

bool send_idr_request() {
    const ControlState& c = control_state();
    if (c.idr_by_start_a) {
        const std::uint8_t start_a[2] = {0, 0};
        return control_transaction(c.table->types[kCtlStartA], sizeof start_a, start_a, 1);
    }
    // Without the start message form, an IDR request is an invalidation of the 32 frames before
    // the newest tracked one: 100 gives 68 to 100, while 20 gives 0 to 20 because the subtraction
    // must not wrap.
    const std::uint32_t last = c.quality_last_frame.load();
    return send_invalidation(last < 32 ? 0 : last - 32, last);
}

bool send_loss_statistics() {
    const ControlState& c = control_state();
    std::uint8_t payload[32] = {};
    put_le(payload + 4, 50, 4);
    put_le(payload + 8, 1000, 4);
    put_le(payload + 12, c.last_frame.load(), 8);
    put_le(payload + 28, 20, 4);
    const std::uint16_t type = c.table->types[kCtlLossStats];
    if (c.tcp) return control_send_tcp(type, sizeof payload, payload);
    return send_control_message(type, sizeof payload, payload, 0, 0, false);
}

// Sunshine hosts: the frame FEC reports waiting, then the periodic message.
bool send_periodic(bool& fec_failed) {
    ControlState& c = control_state();
    // Lets the caller log which of the two kinds of message failed.
    fec_failed = false;
    if (c.sunshine) {
        void* data = nullptr;
        while (c.fec_status_queue.poll(&data) == kQueueOk) {
            auto* entry = static_cast<FecStatusEntry*>(data);
            // Counted after the poll, so it covers only what is still waiting: with three reports
            // queued and none added meanwhile, the flag is true, true, false.
            const bool more = c.fec_status_queue.count() > 0;
            const bool ok =
                send_control_message(kCtlFrameFecStatus, sizeof entry->message, entry->message, 0,
                                     ENET_PACKET_FLAG_UNSEQUENCED, more);
            // Freed before the result is checked, so a failed send does not leak the entry.
            delete entry;
            if (!ok) {
                fec_failed = true;
                return false;
            }
        }
    }
    std::uint8_t payload[8] = {};
    put_le(payload, 4, 2);
    return send_control_message(kCtlPeriodicPing, sizeof payload, payload, 0,
                                ENET_PACKET_FLAG_RELIABLE, false);
}

}  // namespace

void free_queued_invalidations() {
    free_entries(control_state().invalidation_queue.take_all());
}

void free_queued_fec_status() {
    for (QueueEntry* e = control_state().fec_status_queue.take_all(); e != nullptr;) {
        QueueEntry* next = e->next;
        delete static_cast<FecStatusEntry*>(e->data);
        e = next;
    }
}

// Reads the message table and the host version, so both must be set before this runs. It must also
// precede the loss thread, which reads the message form just once, at its start.
void reset_feedback_state() {
    ControlState& c = control_state();
    const HostVersion& v = connection_state().host_version;
    c.idr_by_start_a = c.table->idr_by_start_a;
    c.periodic_ping_form = v.at_least(7, 1, 415);
    c.last_frame.store(0);
    c.quality_last_frame.store(0);
    c.quality_start_ms = c.window_start_ms = 0;
    c.window_received = c.window_expected = 0;
    c.previous_loss_percent = 0;
    c.poor = false;
    c.rfi_thread_used = false;
}

// Sends until interrupted, every 100 ms in the periodic form and every 50 ms otherwise, plus the
// time of the sends. The first failure reports the termination and ends the thread.
void loss_stats_thread(void*) {
    ControlState& c = control_state();
    const bool periodic = c.periodic_ping_form;
    while (!is_thread_interrupted(c.loss_thread)) {
        if (periodic) {
            bool fec_failed = false;
            if (!send_periodic(fec_failed)) {
                const int error = socket_error_or_minus_one();
                core_log(fec_failed ? "Loss Stats: Sending frame FEC status message failed: %d\n"
                                    : "Loss Stats: Transaction failed: %d\n",
                         error);
                report_control_termination(error);
                return;
            }
        } else if (!send_loss_statistics()) {
            const int error = socket_error_or_minus_one();
            core_log("Loss Stats: Transaction failed: %d\n", error);
            report_control_termination(error);
            return;
        }
        interruptible_sleep(c.loss_thread, periodic ? 100 : 50);
    }
}

void request_idr_thread(void*) {
    ControlState& c = control_state();
    while (!is_thread_interrupted(c.idr_thread)) {
        c.idr_event.wait();
        // Cleared before sending, so a request made during the transaction sets the event again
        // and gets its own round. Requests made before this point merge into one.
        c.idr_event.clear();
        // Checked straight after waking, so an event set to end the thread sends no request.
        if (c.stopping.load()) return;
        // Ranges queued since the request are pointless once a new IDR frame is coming. LTR
        // acknowledgements share this queue and are dropped with them.
        free_queued_invalidations();
        if (!send_idr_request()) {
            const int error = socket_error_or_minus_one();
            core_log("Request IDR Frame: Transaction failed: %d\n", error);
            report_control_termination(error);
            return;
        }
        core_log("IDR frame request sent\n");
    }
}

// Blocks for one entry, then drains the queue without blocking. Acknowledgements go out one by one
// as they are met, while ranges are merged into a single request sent after the drain.
void invalidate_ref_frames_thread(void*) {
    ControlState& c = control_state();
    while (!is_thread_interrupted(c.rfi_thread)) {
        void* data = nullptr;
        // Any result other than success from the blocking wait ends the thread.
        if (c.invalidation_queue.wait(&data) != kQueueOk) return;
        bool have_range = false;
        std::uint32_t first = 0, last = 0;
        do {
            auto* entry = static_cast<InvalidationEntry*>(data);
            if (entry->kind == 0) {
                std::uint8_t payload[8] = {};
                put_le(payload, entry->first_frame, 4);
                const bool ok = c.tcp ? control_send_tcp(kCtlLtrAck, sizeof payload, payload)
                                      : send_control_message(kCtlLtrAck, sizeof payload, payload, 1,
                                                             ENET_PACKET_FLAG_RELIABLE, false);
                if (!ok) {
                    delete entry;
                    const int error = socket_error_or_minus_one();
                    core_log("LTR frame ACK: Transaction failed: %d\n", error);
                    report_control_termination(error);
                    return;
                }
            } else {
                // The first range gives the start and the latest gives the end, so 100 to 104
                // followed by 110 to 112 is sent as 100 to 112, including the frames between them.
                if (!have_range) first = entry->first_frame;
                last = entry->last_frame;
                have_range = true;
            }
            delete entry;
        } while (c.invalidation_queue.poll(&data) == kQueueOk);
        // The batch held acknowledgements only, so there is nothing to invalidate.
        if (!have_range) continue;
        if (!send_invalidation(first, last)) {
            const int error = socket_error_or_minus_one();
            core_log("Request Invalidate Reference Frames: Transaction failed: %d\n", error);
            report_control_termination(error);
            return;
        }
        core_log("Invalidate reference frame request sent (%d to %d)\n", static_cast<int>(first),
                 static_cast<int>(last));
    }
}

// Only drops the queued entries and wakes the IDR thread; the caller never waits for the network.
void request_idr_frame() {
    ControlState& c = control_state();
    free_queued_invalidations();
    c.idr_event.set();
}

// Queues the range for the invalidation thread and falls back to an IDR request if invalidation is
// unusable, memory runs out or the queue is full. Other queue errors are returned to the caller
// without a fallback.
int request_rfi_range(std::uint32_t first_frame, std::uint32_t last_frame) {
    ControlState& c = control_state();
    if (rfi_usable()) {
        // The final 1 marks a range; the invalidation thread treats kind 0 as an acknowledgement.
        auto* entry = new (std::nothrow) InvalidationEntry{{}, first_frame, last_frame, 1};
        if (entry != nullptr) {
            const int result = c.invalidation_queue.offer(entry, &entry->link);
            if (result != kQueueBoundReached) {
                // The queue took no ownership on failure, so the entry is still ours to free.
                if (result != kQueueOk) delete entry;
                return result;
            }
            core_log("RFI range list reached maximum size limit\n");
            delete entry;
        }
    }
    request_idr_frame();
    return 0;
}

void report_frame_received(std::uint32_t frame_number, bool wants_ack) {
    ControlState& c = control_state();
    c.last_frame.store(frame_number);
    // Counted for each reported frame, before the acknowledgement checks, because
    // track_connection_quality compares it with the expected count.
    ++c.window_received;
    if (!c.sunshine || !wants_ack || !rfi_usable()) return;
    auto* entry = new (std::nothrow) InvalidationEntry{{}, frame_number, 0, 0};
    if (entry == nullptr) return;
    const int result = c.invalidation_queue.offer(entry, &entry->link);
    if (result == kQueueOk) return;
    delete entry;
    // A full queue is emptied and replaced by an IDR request; on other failures just this
    // acknowledgement is lost.
    if (result == kQueueBoundReached) {
        core_log("Couldn't queue LTR ACK because the list has reached maximum size limit\n");
        free_queued_invalidations();
        c.idr_event.set();
    }
}

// Copies the message, so the caller may reuse its buffer on return. A report that cannot be
// allocated or queued is dropped silently.
void queue_frame_fec_status(const std::uint8_t message[21]) {
    ControlState& c = control_state();
    if (!c.sunshine) return;
    auto* entry = new (std::nothrow) FecStatusEntry{};
    if (entry == nullptr) return;
    std::memcpy(entry->message, message, sizeof entry->message);
    if (c.fec_status_queue.offer(entry, &entry->link) != kQueueOk) delete entry;
}

// Compares the frames received with the advance of the frame number over windows of at least 3
// seconds, and tells the listener only when the state changes.
void track_connection_quality(std::uint32_t frame) {
    ControlState& c = control_state();
    const std::uint64_t now = millis_now();
    // Zero means that no frame has been tracked yet; the first one just sets the starting point.
    if (c.quality_last_frame.load() == 0) {
        c.quality_last_frame.store(frame);
        c.quality_start_ms = now;
        return;
    }
    // For the first 3 seconds only the frame number moves on, so start-up gaps are not counted as
    // expected frames.
    if (now - c.quality_start_ms < 3000) {
        c.quality_last_frame.store(frame);
        return;
    }
    if (now - c.window_start_ms >= 3000) {
        // Avoids a division by zero. It also skips the first window, whose received count still
        // includes the start-up frames, before the counters are reset below.
        if (c.window_expected != 0) {
            const int received = c.window_received * 100 / c.window_expected;
            const int loss = 100 - received;
            const auto& listener = connection_state().listener;
            // One window under 71 percent is enough, but 71 to 85 needs the previous window to
            // have lost at least 15. With 170 of 200 received, 85 percent, the status turns poor
            // only after such a window. Recovery needs 95, so values in between do not make it
            // flicker.
            if (!c.poor && (received < 71 || (received <= 85 && c.previous_loss_percent >= 15))) {
                listener.connection_status_update(1);
                c.poor = true;
            } else if (c.poor && received >= 95) {
                listener.connection_status_update(0);
                c.poor = false;
            }
            c.previous_loss_percent = loss;
        }
        c.window_start_ms = now;
        c.window_received = 0;
        c.window_expected = 0;
    }
    // Going from 100 to 103 adds 3, so two skipped frames count as expected but not received. The
    // unsigned subtraction stays right when the frame number wraps.
    c.window_expected += static_cast<std::int32_t>(frame - c.quality_last_frame.load());
    c.quality_last_frame.store(frame);
}

bool rfi_supported_by_decoder() {
    const ConnectionState& st = connection_state();
    const std::uint32_t format = st.negotiated_video_format;
    const std::uint32_t caps = st.decoder.capabilities;
    // The capability has to match the negotiated codec; support for another codec does not count.
    return ((format & kVideoFormatMaskH264) && (caps & kCapabilityRfiH264)) ||
           ((format & kVideoFormatMaskH265) && (caps & kCapabilityRfiHevc)) ||
           ((format & kVideoFormatMaskAv1) && (caps & kCapabilityRfiAv1));
}

bool rfi_usable() {
    // Needs both sides: the host must offer invalidation and the decoder must cope with it.
    return connection_state().host_offers_rfi && rfi_supported_by_decoder();
}

}  // namespace tessaline::core
