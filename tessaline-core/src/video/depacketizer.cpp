/*
 * Assembles video packets into whole-frame decode units and decides what to drop and what to
 * request after a loss. depacketize_frame checks a packet's index and frame number, strips its
 * headers and chains the payload between head_ and tail_. The frame's last packet passes the chain
 * to queue_decode_unit, which submits it at once or queues it for next_unit; complete_unit then
 * releases it. The waiting flags are shared by these steps and decide whether a finished frame
 * goes out or is dropped. init must come before the first packet, and destroy releases what is
 * still held.
 */
#include "video/depacketizer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/core_log.h"
#include "core/platform.h"

namespace tessaline::core {
namespace {

struct QueuedUnit {
    DecodeUnit unit;  // first: the decoder's pointer is the QueuedUnit's
    QueueEntry link;
};

// The link is read before the free because the entry can lie inside the block being freed, as it
// does for copied buffers. The cast back relies on the entry being the first member of
// FrameBuffer.
void free_buffers(BufferEntry* e) {
    while (e != nullptr) {
        BufferEntry* next = e->next;
        std::free(reinterpret_cast<FrameBuffer*>(e)->allocation);
        e = next;
    }
}

// Length of a start code at p, 0 when there is none.
int start_code_at(const std::uint8_t* p, int remaining) {
    if (remaining >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    // The four-byte form needs a fifth byte behind it. With exactly 00 00 00 01 left this gives 0,
    // and a scan finds the three-byte form one position later.
    if (remaining >= 5 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
}

// Past the start code at the cursor, then on to the next start code; the length left.
int skip_to_next_nal(const std::uint8_t* data, int& offset, int& remaining) {
    // For 00 00 01 09 10 00 00 01 65 the cursor goes from 0 to 3, then scans to 5, where the next
    // start code begins. With no further start code the length left ends at 0.
    const int code = start_code_at(data + offset, remaining);
    offset += code;
    remaining -= code;
    while (remaining > 0 && start_code_at(data + offset, remaining) == 0) {
        ++offset;
        --remaining;
    }
    return remaining;
}

}  // namespace

// Tests run from the newest version down and the first match wins. A first byte of 1 selects the
// short form where there are two: on 7.1.431 it gives 8, another value gives 24. Versions below 5
// have no header.
int frame_header_length(const HostVersion& v, std::uint8_t first_byte) {
    const bool short_form = first_byte == 1;
    if (v.at_least(7, 2, 0) || v.at_least(7, 1, 450)) return short_form ? 8 : 44;
    if (v.at_least(7, 1, 446)) return short_form ? 8 : 41;
    if (v.at_least(7, 1, 415)) return short_form ? 8 : 24;
    if (v.at_least(7, 1, 350)) return 8;
    if (v.at_least(7, 1, 320)) return 12;
    if (v.at_least(5, 0, 0)) return 8;
    return 0;
}

void Depacketizer::init(const DepacketizerConfig& config) {
    // Releases whatever an earlier connection left, so init may be called again on the same
    // object.
    destroy();
    config_ = config;
    queue_.init(kQueueBound);
    queue_ready_ = true;
    direct_submit_ = (config.capabilities & kCapabilityDirectSubmit) != 0;
    next_frame_ = 1;
    start_frame_ = 0;
    waiting_for_good_frame_ = false;
    // Nothing is delivered until an IDR frame arrives, since a decoder has no reference to start
    // from.
    waiting_for_idr_.store(true);
    waiting_for_rfi_ = false;
    // Adding one and masking to 24 bits gives 0, so the first packet is expected to carry index 0.
    last_packet_index_ = 0xFFFFFFFFu;
    first_receive_time_us_ = 0;
    host_latency_ = 0;
    frame_receive_time_us_ = frame_presentation_time_us_ = 0;
    frame_rtp_timestamp_ = 0;
    last_payload_length_ = 0;
    decoder_idr_guard_.store(false);
    idr_decoded_.store(false);
    rfi_unusable_ = !hooks_.rfi_usable();
    frame_is_idr_ = false;
    // A new connection starts its drop count afresh.
    consecutive_drops_ = 0;
}

// Whoever takes the chain over must clear head_ and tail_ first, as queue_decode_unit does, or the
// buffers would be freed twice.
void Depacketizer::free_frame_in_progress() {
    free_buffers(head_);
    head_ = tail_ = nullptr;
    frame_length_ = 0;
}

// Picks the way to recover. Invalidating reference frames is enough only if it is usable, an IDR
// frame has been decoded and none is awaited; otherwise a new IDR frame is needed. Callers read
// waiting_for_idr_ afterwards to choose their request.
void Depacketizer::drop_bookkeeping() {
    decoder_idr_guard_.store(false);
    if (!rfi_unusable_ && idr_decoded_.load() && !waiting_for_idr_.load()) {
        // A partly gathered IDR frame that is lost can only be replaced by another one. The test
        // needs head_, so the frame is freed last.
        if (frame_is_idr_ && head_ != nullptr) {
            waiting_for_idr_.store(true);
        } else {
            waiting_for_rfi_ = true;
        }
    } else {
        waiting_for_idr_.store(true);
    }
    count_drop();
    free_frame_in_progress();
}

void Depacketizer::count_drop() {
    // Resetting at the limit makes a long run of losses ask once per kConsecutiveDropLimit drops,
    // not on each further one. A delivered frame also resets the count.
    if (++consecutive_drops_ == kConsecutiveDropLimit) {
        core_log("Reached consecutive drop limit\n");
        consecutive_drops_ = 0;
        waiting_for_idr_.store(true);
        hooks_.request_idr_frame();
    }
}

void Depacketizer::drop_broken_frame(std::uint32_t frame) {
    // Moving on first makes depacketize_frame discard the rest of this frame's packets as old.
    next_frame_ = frame + 1;
    drop_bookkeeping();
    if (waiting_for_idr_.load()) {
        hooks_.request_idr_frame();
    } else {
        // The range starts after the last delivered frame: with start_frame_ 10 and frame 12
        // broken, 10 to 12 is invalidated.
        request_invalidation(start_frame_, frame);
    }
}

// Empties the queue but leaves it in use, unlike destroy. The next link is read before the delete
// because the entry is part of the unit.
void Depacketizer::flush_queue() {
    for (QueueEntry* e = queue_.take_all(); e != nullptr;) {
        QueueEntry* next = e->next;
        auto* unit = static_cast<QueuedUnit*>(e->data);
        free_buffers(unit->unit.buffer_list);
        delete unit;
        e = next;
    }
}

void Depacketizer::stop() {
    if (queue_ready_) queue_.shutdown();
}

// queue_ready_ lets this run before init or twice in a row; the frame in progress is released
// either way.
void Depacketizer::destroy() {
    if (queue_ready_) {
        for (QueueEntry* e = queue_.destroy(); e != nullptr;) {
            QueueEntry* next = e->next;
            auto* unit = static_cast<QueuedUnit*>(e->data);
            free_buffers(unit->unit.buffer_list);
            delete unit;
            e = next;
        }
        queue_ready_ = false;
    }
    free_frame_in_progress();
}

// The caller has to hand the unit back through complete_unit, which frees it. On false the pointer
// is left unset.
bool Depacketizer::next_unit(DecodeUnit** unit) {
    void* data = nullptr;
    if (queue_.wait(&data) != kQueueOk) return false;
    *unit = &static_cast<QueuedUnit*>(data)->unit;
    return true;
}

void Depacketizer::complete_unit(DecodeUnit* unit, int decoder_result) {
    if (decoder_result == -1) {
        core_log("Requesting IDR frame on behalf of DR\n");
        // Set before the flush, so a frame finished from now on is dropped unless an IDR frame has
        // cleared the flag. The guard set below likewise lets only an IDR frame through.
        waiting_for_idr_.store(true);
        flush_queue();
        decoder_idr_guard_.store(true);
        hooks_.request_idr_frame();
    } else if (decoder_result == 0 && unit->frame_type == kFrameIdr) {
        // From here on drop_bookkeeping may choose invalidation instead of a new IDR frame.
        idr_decoded_.store(true);
    }
    // The buffers end here, so the decoder must not keep pointers into them after reporting its
    // result.
    free_buffers(unit->buffer_list);
    unit->buffer_list = nullptr;
    // With direct submission the unit lives on the stack of queue_decode_unit and must not be
    // deleted.
    if (!direct_submit_) delete reinterpret_cast<QueuedUnit*>(unit);
}

void Depacketizer::report_frame_loss(std::uint32_t frame, bool speculative) {
    drop_bookkeeping();
    // While an IDR frame is awaited no invalidation is sent and next_frame_ stays where it is.
    if (waiting_for_idr_.load()) return;
    core_log(speculative ? "Sending speculative RFI request for predicted loss of frame %d\n"
                         : "Sending RFI request for unrecoverable frame %d\n",
             static_cast<int>(frame));
    next_frame_ = frame + 1;
    request_invalidation(start_frame_, frame);
}

// Returns -1 when there is no start code at the cursor or no byte after it. The header byte 0x65
// is type 5 in H.264; 0x26 is type 19 in HEVC.
int Depacketizer::nal_type(const Cursor& c) const {
    const int code = start_code_at(c.data + c.offset, c.remaining);
    if (code == 0 || code >= c.remaining) return -1;
    const std::uint8_t b = c.data[c.offset + code];
    return is_h264() ? (b & 0x1F) : ((b >> 1) & 0x3F);
}

bool Depacketizer::nal_is(const Cursor& c, int h264, int hevc) const {
    const int type = nal_type(c);
    return type >= 0 && type == (is_h264() ? h264 : hevc);
}

bool Depacketizer::nal_is_key_slice(const Cursor& c) const {
    const int type = nal_type(c);
    if (type < 0) return false;
    // The slice types a decoder can start from: IDR in H.264, the random access range 16 to 21 in
    // HEVC.
    return is_h264() ? type == 5 : (type >= 16 && type <= 21);
}

int Depacketizer::header_length(std::uint8_t first_byte) const {
    return frame_header_length(config_.host, first_byte);
}

// With a holder, the buffer takes over the packet without copying and clears the holder, which
// tells depacketize_frame not to free the packet. With a null holder, the bytes are copied into a
// block of their own.
void Depacketizer::queue_frame_buffer(PacketEntry*& holder, std::uint8_t* data, int offset,
                                      int length) {
    FrameBuffer* buffer;
    if (holder != nullptr) {
        // Read first, because the FrameBuffer is built over the memory of the holder itself.
        std::uint8_t* packet = holder->packet;
        buffer = new (static_cast<void*>(holder)) FrameBuffer{};
        buffer->allocation = packet;
        buffer->entry.data = reinterpret_cast<char*>(data + offset);
        holder = nullptr;
    } else {
        // Header and bytes share one block, so free_buffers releases both with a single free.
        void* memory = std::malloc(sizeof(FrameBuffer) + static_cast<std::size_t>(length));
        if (memory == nullptr) return;
        buffer = new (memory) FrameBuffer{};
        buffer->allocation = memory;
        auto* copy = reinterpret_cast<std::uint8_t*>(buffer + 1);
        if (length > 0) std::memcpy(copy, data + offset, static_cast<std::size_t>(length));
        buffer->entry.data = reinterpret_cast<char*>(copy);
    }
    buffer->entry.next = nullptr;
    buffer->entry.length = length;
    buffer->entry.buffer_type = kBufferPicData;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer->entry.data);
    // Only the first NAL unit decides the type. queue_decode_unit later reads the type of the head
    // buffer to recognise an IDR frame.
    if (nal_format() && length >= 4) {
        const int code = start_code_at(bytes, length);
        if (code != 0 && code < length) {
            const std::uint8_t b = bytes[code];
            if (is_h264()) {
                const int t = b & 0x1F;
                if (t == 7) buffer->entry.buffer_type = kBufferSps;
                if (t == 8) buffer->entry.buffer_type = kBufferPps;
            } else {
                const int t = (b >> 1) & 0x3F;
                if (t == 32) buffer->entry.buffer_type = kBufferVps;
                if (t == 33) buffer->entry.buffer_type = kBufferSps;
                if (t == 34) buffer->entry.buffer_type = kBufferPps;
            }
        }
    }
    frame_length_ += length;
    if (tail_ != nullptr) {
        tail_->next = &buffer->entry;
    } else {
        head_ = &buffer->entry;
    }
    tail_ = &buffer->entry;
}

void Depacketizer::process_first_packet_nals(PacketEntry*& holder, std::uint8_t* payload,
                                             int length) {
    Cursor c{payload, 0, length};
    while (c.remaining > 0 && start_code_at(c.data + c.offset, c.remaining) == 0) {
        ++c.offset;
        --c.remaining;
    }
    if (c.remaining == 0) return;  // no start code: nothing of this packet is kept
    // Skips one access unit delimiter, then any number of SEI units; the pairs are the H.264 and
    // HEVC type numbers.
    if (nal_is(c, 9, 35)) skip_to_next_nal(c.data, c.offset, c.remaining);
    while (c.remaining > 0 && nal_is(c, 6, 39)) skip_to_next_nal(c.data, c.offset, c.remaining);
    if (c.remaining == 0) return;

    if (nal_is(c, 7, 32)) {
        // Parameter sets: each becomes its own copied buffer, the key slice and all after it
        // stay in the packet.
        while (c.remaining > 0) {
            if (nal_is(c, 9, 35) || nal_is(c, 6, 39)) {
                skip_to_next_nal(c.data, c.offset, c.remaining);
                continue;
            }
            if (nal_is_key_slice(c)) {
                // A key slice behind parameter sets ends every kind of wait, as it needs no
                // earlier frame.
                waiting_for_idr_.store(false);
                waiting_for_rfi_ = false;
                waiting_for_good_frame_ = false;
                frame_is_idr_ = true;
                queue_frame_buffer(holder, payload, c.offset, c.remaining);
                return;
            }
            const int start = c.offset;
            skip_to_next_nal(c.data, c.offset, c.remaining);
            // A null holder forces a copy, since the packet can belong to only one buffer. SPS,
            // PPS and slice thus give two copies and one buffer that owns the packet.
            PacketEntry* copy = nullptr;
            queue_frame_buffer(copy, payload, start, c.offset - start);
        }
        return;
    }
    // A picture parameter set ahead of an ordinary slice is left out; kept as the head buffer, it
    // would make queue_decode_unit mark the frame as IDR.
    if (nal_is(c, 8, 34)) skip_to_next_nal(c.data, c.offset, c.remaining);
    if (c.remaining > 0) queue_frame_buffer(holder, payload, c.offset, c.remaining);
}

void Depacketizer::depacketize_frame(PacketEntry* entry, std::uint64_t now_us) {
    // The fields are copied up front because queue_frame_buffer may overwrite the entry. Each path
    // out either frees the packet or has given it to a buffer.
    std::uint8_t* const packet = entry->packet;
    const int length = entry->length;
    const std::uint64_t receive_time = entry->receive_time_us;
    const std::uint64_t presentation_time = entry->presentation_time_us;
    const std::uint32_t timestamp = entry->rtp_timestamp;
    PacketEntry* holder = entry;

    const int h = rtp_header_length(packet);
    const std::uint8_t* vh = packet + h;
    // The index is the upper 24 bits of the word, which is why later arithmetic on it wraps at
    // 0x1000000.
    const std::uint32_t packet_index = read_le32(vh) >> 8;
    const std::uint32_t frame = read_le32(vh + 4);
    const std::uint8_t flags = vh[8];
    const std::uint8_t extra_flags = vh[9];
    // Bits 4 and 5 hold this block, bits 6 and 7 the last one: 0x50 means block 1 of a frame whose
    // last block is 1.
    const int block = (vh[11] >> 4) & 0x3;
    const int last_block = (vh[11] >> 6) & 0x3;
    std::uint8_t* payload = packet + h + kVideoHeaderSize;
    int payload_length = length - h - kVideoHeaderSize;
    // The start flag alone does not open a frame; it must come in block 0.
    const bool first_packet = (flags & kFlagStartOfFrame) && flags < 0x08 && block == 0;
    const bool last_packet = block == last_block && (flags & kFlagEndOfFrame);

    if (frame_before32(frame, next_frame_)) {
        std::free(packet);
        return;
    }

    const std::uint32_t expected = (last_packet_index_ + 1) & 0xFFFFFF;
    // Bit 23 of the difference acts as a sign. With 100 expected, 99 is a step back and counts as
    // corrupt; 105 passes only with the start flag, as whole frames may have been lost between.
    if (((packet_index - expected) & 0x800000) != 0 ||
        (packet_index != expected && !(flags & kFlagStartOfFrame))) {
        core_log("Depacketizer detected corrupt frame: %d", static_cast<int>(frame));
        drop_broken_frame(frame);
        std::free(packet);
        return;
    }

    int hl = 0;
    if (first_packet) {
        if (frame_before32(next_frame_, frame)) {
            const std::uint32_t missing = frame - next_frame_;
            if (missing == 1) {
                core_log("Network dropped 1 frame (frame %d)\n", static_cast<int>(frame - 1));
            } else {
                core_log("Network dropped %d frames (frames %d to %d)\n", static_cast<int>(missing),
                         static_cast<int>(next_frame_), static_cast<int>(frame - 1));
            }
            // With 10 expected and 13 arriving, frames 10 to 12 are missing. Apart from the drop
            // limit, no request goes out yet: this frame may itself end the wait, and if not, its
            // last packet sends the request.
            next_frame_ = frame;
            waiting_for_good_frame_ = true;
            drop_bookkeeping();
        }
        // Reset only now, because drop_bookkeeping above still judges the previous frame by it.
        frame_is_idr_ = false;
        frame_receive_time_us_ = receive_time;
        if (first_receive_time_us_ == 0) first_receive_time_us_ = receive_time;
        frame_presentation_time_us_ = presentation_time;
        // Without a presentation time, the time since the first received frame stands in: received
        // at 5016667 after a first at 5000000 gives 16667.
        if (presentation_time == 0 && frame != 0) {
            frame_presentation_time_us_ = frame_receive_time_us_ - first_receive_time_us_;
        }
        frame_rtp_timestamp_ = timestamp;
        last_packet_index_ = packet_index;

        if (payload_length <= 0) {
            // An empty first payload adds nothing to the frame (an empty buffer helps no one).
            payload_length = 0;
            hl = header_length(0);
        } else {
            const HostVersion& v = config_.host;
            if (v.at_least(7, 1, 350) && payload_length >= 4) {
                const std::uint8_t type = payload[3];
                switch (type) {
                    case 1:
                    case 0x68:
                        break;
                    case 2:
                    case 4:
                    case 5:
                        // Formats without NAL units have no key slice to find, so the frame type
                        // has to end the wait for an IDR frame.
                        if (type == 2 && !nal_format()) {
                            waiting_for_idr_.store(false);
                            waiting_for_good_frame_ = false;
                            frame_is_idr_ = true;
                        }
                        if (waiting_for_rfi_) {
                            core_log("Next post-invalidation frame is: %d (%s-frame)\n",
                                     static_cast<int>(frame), type == 5 ? "P" : "I");
                            waiting_for_rfi_ = false;
                            waiting_for_good_frame_ = false;
                        }
                        break;
                    default:
                        core_log("Unrecognized frame type: %d",
                                 static_cast<int>(static_cast<std::int8_t>(type)));
                        break;
                }
            } else if (waiting_for_rfi_) {
                // No frame type can be read here to show that the host has answered, so the range
                // up to the previous frame is requested again and this frame is accepted.
                request_invalidation(start_frame_, frame - 1);
                waiting_for_rfi_ = false;
                waiting_for_good_frame_ = false;
            }
            if (v.is_sunshine() && payload_length >= 3) host_latency_ = read_le16(payload + 1);
            // Comes with the first packet but is used on the last one, to cut that payload to its
            // real length.
            if (!nal_format() && payload_length >= 6) last_payload_length_ = read_le16(payload + 4);
            hl = header_length(payload[0]);
            if (payload_length >= hl) {
                payload += hl;
                payload_length -= hl;
            }
            if (nal_format()) process_first_packet_nals(holder, payload, payload_length);
        }
    } else {
        last_packet_index_ = packet_index;
        if (payload_length < 0) payload_length = 0;
        if (nal_format()) queue_frame_buffer(holder, payload, 0, payload_length);
    }

    if (!nal_format()) {
        if (last_packet) {
            // The announced length includes the frame header when the first packet is also the
            // last: 108 with a header of 8 leaves 100 bytes.
            const int header = first_packet ? hl : 0;
            const char* fault = nullptr;
            if (last_payload_length_ <= header) {
                core_log("Invalid last payload length for header on frame %u: %u <= %u", frame,
                         static_cast<unsigned>(last_payload_length_),
                         static_cast<unsigned>(header));
                fault = "header";
            } else if (last_payload_length_ - header > payload_length) {
                core_log("Invalid last payload length for packet size on frame %u: %u > %u", frame,
                         static_cast<unsigned>(last_payload_length_ - header),
                         static_cast<unsigned>(payload_length));
                fault = "size";
            }
            if (fault != nullptr) {
                // This frees the buffers chained so far. The current packet is not among them yet
                // and needs its own free.
                drop_broken_frame(frame);
                std::free(packet);
                return;
            }
            payload_length = last_payload_length_ - header;
        }
        queue_frame_buffer(holder, payload, 0, payload_length);
    }

    if (last_packet) {
        // Must precede queue_decode_unit, which copies it to start_frame_ as the first frame not
        // yet delivered.
        next_frame_ = frame + 1;
        bool dropped = false;
        if (waiting_for_idr_.load()) {
            core_log("Waiting for IDR frame\n");
            // Set by a gap and cleared below, so later frames dropped in the same wait do not
            // repeat the request.
            if (waiting_for_good_frame_) hooks_.request_idr_frame();
            dropped = true;
        } else if (waiting_for_rfi_) {
            core_log("Waiting for RFI frame\n");
            request_invalidation(start_frame_, frame);
            dropped = true;
        } else if (decoder_idr_guard_.load()) {
            if (head_ == nullptr || !frame_is_idr_) {
                drop_current_frame();
            } else {
                decoder_idr_guard_.store(false);
                queue_decode_unit(frame, (extra_flags & 0x01) != 0, now_us);
            }
        } else {
            queue_decode_unit(frame, (extra_flags & 0x01) != 0, now_us);
        }
        if (dropped) {
            waiting_for_good_frame_ = false;
            drop_bookkeeping();
        }
    }

    // A holder still set means no buffer took the packet over.
    if (holder != nullptr) std::free(packet);
}

void Depacketizer::queue_decode_unit(std::uint32_t frame, bool wants_ack, std::uint64_t now_us) {
    // An empty frame delivers nothing and leaves start_frame_ and the drop count alone.
    if (head_ == nullptr) return;
    QueuedUnit local{};
    QueuedUnit* queued = &local;
    if (!direct_submit_) {
        queued = new (std::nothrow) QueuedUnit{};
        if (queued == nullptr) {
            free_frame_in_progress();
            return;
        }
    }
    DecodeUnit& u = queued->unit;
    u.frame_number = static_cast<std::int32_t>(frame);
    u.buffer_list = head_;
    u.full_length = frame_length_;
    u.frame_host_processing_latency = host_latency_;
    u.receive_time_us = frame_receive_time_us_;
    u.presentation_time_us = frame_presentation_time_us_;
    u.rtp_timestamp = frame_rtp_timestamp_;
    u.enqueue_time_us = now_us;
    u.hdr_active = hooks_.hdr_mode_enabled();
    u.color_space = u.hdr_active ? 2 : config_.color_space;
    // Parameter sets at the head also mark the frame as IDR, even if no key slice was seen in the
    // first packet.
    if (frame_is_idr_ || head_->buffer_type != kBufferPicData) {
        u.frame_type = kFrameIdr;
        hooks_.mark_key_frame_assembled();
    } else {
        u.frame_type = kFramePredicted;
    }
    // The chain now belongs to the unit. It is detached before the offer, after which a consumer
    // may already be freeing it.
    head_ = tail_ = nullptr;
    frame_length_ = 0;

    const int offered = direct_submit_ ? kQueueOk : queue_.offer(queued, &queued->link);
    if (direct_submit_) {
        complete_unit(&u, hooks_.submit_decode_unit(&u));
    } else if (offered == kQueueBoundReached) {
        core_log("Video decode unit queue overflow\n");
        // The refused chain goes back to head_ so that free_frame_in_progress releases it and
        // clears the length. The queued units go too, and decoding restarts from a new IDR frame.
        head_ = u.buffer_list;
        decoder_idr_guard_.store(false);
        waiting_for_idr_.store(true);
        count_drop();
        free_frame_in_progress();
        delete queued;
        flush_queue();
        hooks_.request_idr_frame();
        return;
    } else if (offered != kQueueOk) {
        // Shut down: nobody will take the unit.
        free_buffers(u.buffer_list);
        delete queued;
        return;
    }
    // Uses the arguments and not the unit, which may already have been completed and deleted.
    hooks_.report_frame_received(frame, wants_ack);
    consecutive_drops_ = 0;
    start_frame_ = next_frame_;
}

}  // namespace tessaline::core
