/*
 * Collects the packets of one FEC block at a time, rebuilds lost data packets from parity and
 * passes finished frames on in sequence order. add() checks a packet, opens a new block when
 * needed and puts the entry in pending_; once reconstruct() returns 0, stage_block() moves the
 * data packets to completed_, and after the last block submit_frame() hands them to the
 * depacketizer. The lists own their packets until then. A frame that cannot be finished is
 * reported as lost, sometimes before its last packets are due. init() must come before add().
 */
#include "video/video_queue.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/core_log.h"
#include "core/platform.h"
#include "tessaline/fec/reed_solomon.h"

namespace tessaline::core {
namespace {

// Writes the lowest `bytes` bytes of v, highest first: 0x0102 with 2 bytes becomes 01 02.
void put_be(std::uint8_t* p, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Compares only the low 16 bits, so frame 65535 counts as before frame 65536, whose low half is 0.
bool frame_before16(std::uint32_t a, std::uint32_t b) {
    return seq_before(static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b));
}

}  // namespace

void VideoQueue::List::append(PacketEntry* e) {
    e->next = nullptr;
    e->previous = tail;
    if (tail != nullptr) {
        tail->next = e;
    } else {
        head = e;
    }
    tail = e;
    ++count;
}

// Takes the entry out without freeing it; the caller owns it afterwards. The entry must be in this
// list, since a null neighbour is taken to mean it is the head or tail.
void VideoQueue::List::unlink(PacketEntry* e) {
    if (e->previous != nullptr) {
        e->previous->next = e->next;
    } else {
        head = e->next;
    }
    if (e->next != nullptr) {
        e->next->previous = e->previous;
    } else {
        tail = e->previous;
    }
    e->next = e->previous = nullptr;
    --count;
}

void VideoQueue::List::free_all() {
    for (PacketEntry* e = head; e != nullptr;) {
        // The entry lives inside the packet's own allocation, so next has to be read before the
        // free.
        PacketEntry* next = e->next;
        std::free(e->packet);
        e = next;
    }
    head = tail = nullptr;
    count = 0;
}

void VideoQueue::init(const VideoQueueConfig& config) {
    clear();
    config_ = config;
    block_receive_time_us_ = 0;
    lowest_seq_ = highest_seq_ = first_parity_seq_ = 0;
    data_shards_ = parity_shards_ = received_data_ = received_parity_ = 0;
    highest_received_ = 0;
    fec_percentage_ = 0;
    next_contiguous_ = 0;
    missing_ = 0;
    in_order_ = false;
    loss_reported_ = false;
    current_frame_ = 1;
    const HostVersion& v = config.host;
    // Several FEC blocks per frame are taken from host version 7.1.431 on: 7.1.430 gives false,
    // 7.2.0 gives true.
    multi_fec_ = (v.major > 7 || (v.major == 7 && v.minor >= 2)) ||
                 (v.major == 7 && v.minor == 1 && v.patch >= 431);
    current_block_ = last_block_ = 0;
    last_oos_time_us_ = 0;
    out_of_sequence_ = false;
    started_ = false;
}

void VideoQueue::clear() {
    pending_.free_all();
    completed_.free_all();
}

// Reads the state of the current block, so it has to be called before add() overwrites those
// fields for the next one. Multi-byte fields go out high byte first, and the last byte is a count
// of blocks, not an index.
void VideoQueue::send_fec_status() {
    std::uint8_t m[21];
    put_be(m, current_frame_, 4);
    put_be(m + 4, highest_received_, 2);
    put_be(m + 6, next_contiguous_, 2);
    put_be(m + 8, missing_ & 0xFFFF, 2);
    put_be(m + 10, data_shards_, 2);
    put_be(m + 12, parity_shards_, 2);
    put_be(m + 14, received_data_, 2);
    put_be(m + 16, received_parity_, 2);
    m[18] = static_cast<std::uint8_t>(fec_percentage_);
    m[19] = current_block_;
    m[20] = static_cast<std::uint8_t>(last_block_ + 1);
    hooks_.queue_frame_fec_status(m);
}

// The frame cannot be completed any more: everything held goes, the loss is reported once.
void VideoQueue::lose_frame(std::uint32_t frame) {
    pending_.free_all();
    completed_.free_all();
    if (!loss_reported_) depacketizer_.report_frame_loss(frame, false);
    current_block_ = 0;
    loss_reported_ = false;
}

// After the first gap in_order_ stays false until a new block starts, which leaves
// next_contiguous_ at the first sequence number not received in order.
bool VideoQueue::insert_in_sequence(std::uint16_t seq) {
    if (in_order_ && seq == next_contiguous_) {
        ++next_contiguous_;
        return true;
    }
    in_order_ = false;
    return false;
}

VideoQueue::AddResult VideoQueue::add(std::uint8_t* packet, int length, PacketEntry* entry,
                                      std::uint64_t now_us) {
    now_us_ = now_us;
    if (length < 12) return AddResult::Rejected;
    const std::uint16_t seq = rtp_sequence(packet);
    // Before the first block next_contiguous_ is only its initial 0, so the check waits for
    // started_. Later it also catches duplicates from the unbroken run at the start of a block.
    if (started_ && seq_before(seq, next_contiguous_)) return AddResult::Rejected;
    const int h = rtp_header_length(packet);
    if (length < h + kVideoHeaderSize) return AddResult::Rejected;
    if (static_cast<std::size_t>(length) > datagram_capacity(config_.packet_size))
        return AddResult::Rejected;
    std::uint8_t* vh = packet + h;
    // Without multi-block support these bytes are overwritten so that the block number and last
    // block both read as 0, making the frame a single block.
    if (!multi_fec_) {
        vh[10] = 0x10;
        vh[11] = 0x00;
    }
    const std::uint32_t frame = read_le32(vh + 4);
    if (frame_before16(frame, current_frame_)) return AddResult::Rejected;
    const std::uint8_t block = (vh[11] >> 4) & 0x3;
    const std::uint32_t fec_info = read_le32(vh + 12);
    // fec_info holds the data shard count in bits 22 to 31, this packet's index in bits 12 to 21
    // and the parity percentage in bits 4 to 11.
    const std::uint32_t shard_index = (fec_info >> 12) & 0x3FF;

    bool new_block;
    const bool same_frame = frame == current_frame_;
    bool abandon = false;
    if (same_frame) {
        // An earlier block of this frame has already been staged, so its late packets have no use.
        if (block < current_block_) return AddResult::Rejected;
        // stage_block() empties pending_, so an empty list within the same frame means the next
        // block is starting.
        if (pending_.count == 0) {
            new_block = true;
        } else if (block == current_block_) {
            new_block = false;
        } else {
            // A later block has begun while this one still lacks packets, so this one is given up.
            abandon = true;
            new_block = true;
        }
    } else {
        new_block = true;
        abandon = pending_.count != 0;
    }

    if (abandon) {
        // Sent first, while the counters still describe the block being abandoned.
        send_fec_status();
        if (last_block_ > 0) {
            core_log("Unrecoverable frame %d (block %d of %d): %d+%d=%d received < %d needed\n",
                     static_cast<int>(current_frame_), current_block_ + 1, last_block_ + 1,
                     static_cast<int>(received_data_), static_cast<int>(received_parity_),
                     static_cast<int>(pending_.count), static_cast<int>(data_shards_));
            if (same_frame) {
                lose_frame(current_frame_);
                ++current_frame_;
                return AddResult::Rejected;
            }
        } else {
            core_log("Unrecoverable frame %d: %d+%d=%d received < %d needed\n",
                     static_cast<int>(current_frame_), static_cast<int>(received_data_),
                     static_cast<int>(received_parity_), static_cast<int>(pending_.count),
                     static_cast<int>(data_shards_));
        }
    }

    if (new_block) {
        // A new frame has to start at block 0, the current one at the block due next. If the first
        // packet seen of a frame is from block 2, blocks 0 and 1 are gone and the whole frame is
        // lost.
        const std::uint8_t expected = same_frame ? current_block_ : 0;
        if (block != expected) {
            send_fec_status();
            core_log("Unrecoverable frame %d: lost FEC blocks %d to %d\n", static_cast<int>(frame),
                     expected + 1, static_cast<int>(block));
            lose_frame(frame);
            current_frame_ = frame + 1;
            return AddResult::Rejected;
        }
        pending_.free_all();
        if (!same_frame) {
            completed_.free_all();
            // A finished frame has already advanced current_frame_, so a differing number means
            // frames were lost. With the queue at 7 and that loss already reported, a packet of
            // frame 8 reports nothing more, but one of frame 9 reports frame 8.
            if (!(frame == current_frame_ + 1 && loss_reported_))
                depacketizer_.report_frame_loss(frame - 1, false);
            current_frame_ = frame;
        }
        hooks_.track_connection_quality(current_frame_);
        started_ = true;
        block_receive_time_us_ = now_us_;
        // Any packet can open the block, because its index leads back to the first sequence
        // number. Sequence 1003 with index 3 gives 1000; the cast keeps this right across the wrap
        // at 65535.
        lowest_seq_ = static_cast<std::uint16_t>(seq - shard_index);
        next_contiguous_ = lowest_seq_;
        received_data_ = received_parity_ = 0;
        highest_received_ = 0;
        missing_ = 0;
        in_order_ = true;
        loss_reported_ = false;
        data_shards_ = fec_info >> 22;
        fec_percentage_ = (fec_info >> 4) & 0xFF;
        // Rounds up: 20 data shards at 20 percent give (400 + 99) / 100 = 4 parity shards. With
        // lowest_seq_ 1000, parity then starts at 1020 and the block ends at 1023.
        parity_shards_ = (data_shards_ * fec_percentage_ + 99) / 100;
        first_parity_seq_ = static_cast<std::uint16_t>(lowest_seq_ + data_shards_);
        highest_seq_ = static_cast<std::uint16_t>(lowest_seq_ + data_shards_ + parity_shards_ - 1);
        current_block_ = block;
        last_block_ = (vh[11] >> 6) & 0x3;
    }

    // Insert.
    if (seq_before(highest_seq_, seq)) return AddResult::Rejected;
    // Keeps the distance from lowest_seq_ below the shard total, which reconstruct() relies on
    // when it uses that distance as an array index.
    if (static_cast<std::uint16_t>(seq - lowest_seq_) >= data_shards_ + parity_shards_)
        return AddResult::Rejected;
    const bool parity = !seq_before(seq, first_parity_seq_);
    bool in_sequence;
    // While no gap has been seen, pending_ holds only numbers below next_contiguous_, so the
    // expected packet cannot be a duplicate and the list need not be searched.
    if (in_order_ && seq == next_contiguous_) {
        ++next_contiguous_;
        in_sequence = true;
    } else {
        in_sequence = true;
        for (const PacketEntry* e = pending_.head; e != nullptr; e = e->next) {
            const std::uint16_t other = rtp_sequence(e->packet);
            if (other == seq) return AddResult::Rejected;
            // Only a packet that arrives after a higher one is out of sequence. A plain gap, such
            // as 1004 straight after 1002, is not.
            if (seq_before(seq, other)) in_sequence = false;
        }
        in_order_ = false;
    }

    const std::uint32_t timestamp = rtp_timestamp(packet);
    entry->packet = packet;
    entry->length = length;
    entry->parity = parity;
    // Turns 90 kHz ticks into microseconds: 90000 ticks give 1000000. The product is formed in 64
    // bits because it would overflow 32.
    entry->presentation_time_us = std::uint64_t{timestamp} * 1000 / 90;
    entry->rtp_timestamp = timestamp;
    entry->receive_time_us = 0;
    entry->next = entry->previous = nullptr;
    if (!in_sequence) {
        last_oos_time_us_ = entry->presentation_time_us;
        if (!out_of_sequence_) {
            core_log("Leaving speculative RFI mode after OOS video data at frame %u\n",
                     current_frame_);
            out_of_sequence_ = true;
        }
    } else if (out_of_sequence_ && entry->presentation_time_us > last_oos_time_us_ + 300000000ull) {
        core_log("Entering speculative RFI mode after sequenced video data at frame %u\n",
                 current_frame_);
        out_of_sequence_ = false;
    }

    const bool first_of_block = pending_.count == 0;
    pending_.append(entry);
    // missing_ counts the holes below the highest number received. With lowest_seq_ 1000, a first
    // packet 1002 gives 2, then 1005 adds 2 to make 4, and a late 1003 fills a hole and leaves 3.
    if (first_of_block) {
        missing_ += static_cast<std::uint16_t>(seq - lowest_seq_);
        highest_received_ = seq;
    } else if (seq_before(highest_received_, seq)) {
        missing_ += static_cast<std::uint16_t>(seq - highest_received_ - 1);
        highest_received_ = seq;
    } else {
        --missing_;
    }
    if (parity) {
        ++received_parity_;
    } else {
        ++received_data_;
    }

    // The entry is already in pending_, so the answer is Kept even when the block is incomplete or
    // recovery failed; the caller must not reuse the buffer.
    if (reconstruct() != 0) return AddResult::Kept;
    stage_block();
    // Earlier blocks wait in completed_ until the frame's last block is staged, so the
    // depacketizer gets no part of an unfinished frame.
    if (current_block_ < last_block_) {
        ++current_block_;
        return AddResult::Kept;
    }
    submit_frame();
    ++current_frame_;
    current_block_ = 0;
    return AddResult::Kept;
}

// Returns 0 when all data packets are present or rebuilt. Any other value leaves the block
// pending, and add() does not tell the codes apart.
int VideoQueue::reconstruct() {
    if (pending_.count < data_shards_) {
        // With more holes than parity shards the block cannot finish unless a hole is filled late.
        // For 20 data and 4 parity shards, 5 holes leave at most 19 packets. The loss is then
        // reported early, but not while recent reordering makes such late packets likely.
        if (hooks_.rfi_usable() && !loss_reported_ && !out_of_sequence_ &&
            missing_ > parity_shards_) {
            depacketizer_.report_frame_loss(current_frame_, true);
            loss_reported_ = true;
        }
        return -1;
    }
    // The block reached its data count after being reported lost, so the guess was wrong. Treating
    // this as reordering stops further guesses for a while.
    if (loss_reported_ && !out_of_sequence_) {
        out_of_sequence_ = true;
        last_oos_time_us_ = pending_.head->presentation_time_us;
        core_log("Leaving speculative RFI mode due to incorrect loss prediction of frame %u\n",
                 current_frame_);
    }
    // Duplicates never enter pending_, so this count means that every data shard is there and no
    // decoding is needed.
    if (received_data_ >= data_shards_) return 0;
    if (config_.host.major <= 4) {
        core_log("FEC recovery not supported on Gen %d servers\n", config_.host.major);
        return -1;
    }

    const int total = static_cast<int>(data_shards_ + parity_shards_);
    std::unique_ptr<std::uint8_t*[]> shards(new (std::nothrow)
                                                std::uint8_t*[static_cast<std::size_t>(total)]);
    std::unique_ptr<std::uint8_t[]> marks(new (std::nothrow)
                                              std::uint8_t[static_cast<std::size_t>(total)]);
    if (!shards || !marks) return -2;
    fec::FecCodecPtr codec(
        fec::fec_codec_new(static_cast<int>(data_shards_), static_cast<int>(parity_shards_)));
    if (!codec) return -3;
    const int shard_size = static_cast<int>(datagram_capacity(config_.packet_size));
    for (int i = 0; i < total; ++i) {
        shards[i] = nullptr;
        // A mark of 1 means missing; the loop below clears it for each shard that was received.
        marks[i] = 1;
    }
    for (PacketEntry* e = pending_.head; e != nullptr; e = e->next) {
        // The 16-bit cast handles a block that spans the wrap: sequence 2 with lowest_seq_ 65534
        // gives index 4.
        const int index = static_cast<std::uint16_t>(rtp_sequence(e->packet) - lowest_seq_);
        shards[index] = e->packet;
        marks[index] = 0;
        // The codec works on shards of equal size, so the tail of a short packet is zeroed. This
        // stops at the datagram capacity, just before the packet's own entry.
        std::memset(e->packet + e->length, 0, static_cast<std::size_t>(shard_size - e->length));
    }
    bool allocation_failed = false;
    for (int i = 0; i < total; ++i) {
        if (marks[i] == 0) continue;
        // Allocated with room for a PacketEntry, so that a rebuilt packet can join the list like a
        // received one.
        shards[i] =
            static_cast<std::uint8_t*>(std::malloc(packet_allocation_size(config_.packet_size)));
        if (shards[i] == nullptr) allocation_failed = true;
    }
    // Frees only the buffers allocated here; those with mark 0 still belong to pending_.
    const auto free_recovered = [&] {
        for (int i = 0; i < total; ++i) {
            if (marks[i] != 0) std::free(shards[i]);
        }
    };
    if (allocation_failed) {
        free_recovered();
        return -4;
    }

    int result =
        fec::fec_codec_reconstruct(codec.get(), shards.get(), marks.get(), total, shard_size);
    send_fec_status();

    const std::uint8_t* first = pending_.head->packet;
    const int h = rtp_header_length(first);
    for (int i = 0; i < total; ++i) {
        if (marks[i] == 0) continue;
        std::uint8_t* shard = shards[i];
        // Rebuilt parity has no further use, and after a failure none of the remaining rebuilt
        // buffers can be used.
        if (result != 0 || i >= static_cast<int>(data_shards_)) {
            std::free(shard);
            continue;
        }
        const auto seq = static_cast<std::uint16_t>(lowest_seq_ + i);
        // These header fields are set from a received packet of the same block and from the
        // queue's state, not taken from the decoder's output.
        shard[0] = first[0];
        std::memcpy(shard + 2, &seq, 2);
        std::memcpy(shard + 4, first + 4, 8);  // timestamp and SSRC
        std::uint8_t* vh = shard + h;
        const std::uint32_t frame = current_frame_;
        for (int b = 0; b < 4; ++b) vh[4 + b] = static_cast<std::uint8_t>(frame >> (8 * b));
        vh[11] = static_cast<std::uint8_t>(last_block_ << 6 | current_block_ << 4);
        const std::uint8_t flags = vh[8];
        const int last_data = static_cast<int>(data_shards_) - 1;
        // The first data packet must carry the start flag, the last the end flag and those between
        // the picture flag. The known flags add up to 0x07, so 0x08 or more cannot be valid.
        const bool corrupt = (i == 0 && !(flags & kFlagStartOfFrame)) ||
                             (i == last_data && !(flags & kFlagEndOfFrame)) ||
                             (i > 0 && i < last_data && !(flags & kFlagContainsPicData)) ||
                             flags >= 0x08;
        if (corrupt) {
            core_log("FEC recovery returned corrupt packet %d (frame %d)", seq,
                     static_cast<int>(current_frame_));
            std::free(shard);
            result = -1;
            continue;
        }
        insert_in_sequence(seq);
        PacketEntry* entry = entry_of(shard, config_.packet_size);
        const std::uint32_t timestamp = rtp_timestamp(shard);
        entry->packet = shard;
        entry->length = h + config_.packet_size;
        entry->parity = false;
        entry->presentation_time_us = std::uint64_t{timestamp} * 1000 / 90;
        entry->rtp_timestamp = timestamp;
        entry->receive_time_us = 0;
        // Rebuilt packets join at the tail whatever their number; stage_block() puts them in
        // order.
        pending_.append(entry);
    }
    return result;
}

// Empties pending_: parity packets are freed, and data packets move to completed_ in ascending
// sequence order, each stamped with the time the block began. A list already in order matches at
// its head every time, while reordered or rebuilt packets cost a search.
void VideoQueue::stage_block() {
    std::uint16_t expected = lowest_seq_;
    while (pending_.head != nullptr) {
        bool found = false;
        for (PacketEntry* e = pending_.head; e != nullptr;) {
            PacketEntry* next = e->next;
            if (e->parity) {
                pending_.unlink(e);
                std::free(e->packet);
            } else if (rtp_sequence(e->packet) == expected) {
                pending_.unlink(e);
                e->receive_time_us = block_receive_time_us_;
                completed_.append(e);
                ++expected;
                found = true;
                break;
            }
            e = next;
        }
        if (!found && pending_.head != nullptr) {
            // If the expected number is not there, the lowest remaining one takes its place, so
            // the next pass finds a match and the loop ends.
            expected = rtp_sequence(pending_.head->packet);
            for (const PacketEntry* e = pending_.head->next; e != nullptr; e = e->next) {
                if (seq_before(rtp_sequence(e->packet), expected))
                    expected = rtp_sequence(e->packet);
            }
        }
    }
}

void VideoQueue::submit_frame() {
    while (PacketEntry* e = completed_.head) {
        // Unlinked before the call, because the depacketizer owns the entry from then on and may
        // reuse its storage.
        completed_.unlink(e);
        depacketizer_.depacketize_frame(e, now_us_);
    }
}

}  // namespace tessaline::core
