/*
 * Sorts packets into blocks of four data and two parity shards and gives them out in sequence
 * order. add() validates a packet with check(), finds its block in a list ordered oldest first,
 * copies the shard in, tries repair(), and then either passes the packet straight on or lets
 * decide() say whether next() has something. next_seq_ is the packet due next and oldest_base_ the
 * first block still accepted; advance() and retire() move them forward, and decide() can jump both
 * over a gap. Once FEC is disabled, add() bypasses the blocks altogether.
 */
#include "tessaline/audio_queue/audio_fec_queue.h"

#include <chrono>
#include <cstring>
#include <new>

namespace tessaline::audio {
namespace {

// The host's audio FEC rows for parity shards 0 and 1 over data shards 0..3.
constexpr std::uint8_t kParityMatrix[2][4] = {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

constexpr int kDataShards = 4;
constexpr int kParityShards = 2;
constexpr int kShards = kDataShards + kParityShards;

// a is older than b, with 16-bit wrap-around.
bool older(std::uint16_t a, std::uint16_t b) {
    // The difference is taken modulo 65536 and read as signed: for a = 65534 and b = 2 it is -4,
    // so 65534 counts as older although it is the larger number.
    return static_cast<std::int16_t>(a - b) < 0;
}

std::uint16_t read_u16(const std::uint8_t* p) {
    std::uint16_t v;
    // memcpy reads the value in host byte order and works at an address that is not aligned for
    // the type.
    std::memcpy(&v, p, 2);
    return v;
}
std::uint32_t read_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t read_be32(const std::uint8_t* p) {
    // Each byte is widened before its shift, because a byte promoted to int and shifted by 24
    // could reach the sign bit.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t steady_micros() {
    // The first call fixes the starting point, so the values count from about zero. Only
    // differences between them are used.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

}  // namespace

// One block record and its six shard buffers live in one allocation.
struct AudioFecQueue::Block {
    Block* prev = nullptr;
    Block* next = nullptr;
    std::uint16_t base_seq = 0;
    std::uint32_t base_timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    std::uint16_t block_size = 0;
    std::uint8_t* data[kDataShards] = {};      // RTP header + payload
    std::uint8_t* parity[kParityShards] = {};  // payload only
    // Indexes 0 to 3 are the data shards and 4 and 5 the parity shards; 1 means not held. repair()
    // passes this array to the codec with its shard list in the same order.
    std::uint8_t missing[kShards] = {};
    std::uint8_t data_received = 0;
    std::uint8_t parity_received = 0;
    // Set once all four data shards are held, received or rebuilt. Further packets for the block
    // are then ignored.
    bool complete = false;
    // The data shard to hand out next. It stays below 4 while the block is in the list, because
    // advance() retires the block on reaching 4.
    std::uint8_t next_index = 0;
    // Set by decide() when the block is given up. next() then hands out the shards it has and an
    // empty marker for each one that is missing.
    bool allow_discontinuity = false;
    std::uint64_t first_receive_us = 0;

    static Block* create(std::uint16_t size) {
        // For a block size of 100 the buffers take 4 * 112 + 2 * 100 = 648 bytes behind the
        // record. Data shards carry 12 bytes more than parity shards because they keep their RTP
        // header.
        const std::size_t bytes = sizeof(Block) +
                                  kDataShards * (kRtpHeaderSize + std::size_t{size}) +
                                  kParityShards * std::size_t{size};
        void* memory = ::operator new(bytes, std::nothrow);
        if (memory == nullptr) return nullptr;
        auto* block = new (memory) Block{};
        block->block_size = size;
        auto* storage = reinterpret_cast<std::uint8_t*>(block + 1);
        for (auto& shard : block->data) {
            shard = storage;
            storage += kRtpHeaderSize + size;
        }
        for (auto& shard : block->parity) {
            shard = storage;
            storage += size;
        }
        return block;
    }
    static void destroy(Block* block) {
        if (block == nullptr) return;
        // The record was constructed by placement new in raw memory, so the destructor and the
        // release of the memory are separate steps.
        block->~Block();
        ::operator delete(block);
    }
};

// What the checks read from one packet.
struct AudioFecQueue::Incoming {
    bool fec = false;
    int index = 0;  // data shard (seq - base) or parity shard
    std::uint16_t seq = 0;
    std::uint16_t base = 0;
    std::uint32_t base_timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t payload_type = 0;
    // Payload bytes without any header, so that the data and FEC packets of one block yield the
    // same number.
    int block_size = 0;
};

AudioFecQueue::AudioFecQueue(const AudioQueueConfig& config) : config_(config) {
    codec_.reset(fec::fec_codec_new(kDataShards, kParityShards));
    // Puts the host's parity rows in place of the codec's own, since repair works only with the
    // coefficients that produced the received parity.
    if (codec_) std::memcpy(codec_->parity_matrix, kParityMatrix, sizeof(kParityMatrix));
    // Compares major, minor and patch in that order: 7.1.415, 7.2.0 and 8.0.0 pass, while 7.1.414
    // and 6.9.999 do not.
    const bool capable =
        config_.host_major != 7
            ? config_.host_major > 7
            : (config_.host_minor != 1 ? config_.host_minor > 1 : config_.host_patch >= 415);
    if (!capable) {
        fec_disabled_ = true;
        if (config_.log != nullptr) {
            config_.log(
                "Audio FEC has been disabled due to an incompatibility with your host's old "
                "software.\n");
            config_.log(
                "Audio quality may suffer on unreliable network connections due to lack of FEC!\n");
        }
    } else if (!codec_) {
        fec_disabled_ = true;  // no memory for the codec: run without repair rather than fail
    }
}

AudioFecQueue::~AudioFecQueue() {
    // A block is either in the list or in the cache, as retire() unlinks it before release()
    // stores it, so each is freed once.
    while (head_ != nullptr) {
        Block* next = head_->next;
        Block::destroy(head_);
        head_ = next;
    }
    for (int i = 0; i < cached_; ++i) Block::destroy(cache_[i]);
}

std::uint64_t AudioFecQueue::now() const {
    return config_.micros_now != nullptr ? config_.micros_now() : steady_micros();
}

void AudioFecQueue::disable(const char* reason_format, unsigned got, unsigned expected) {
    if (config_.log != nullptr) {
        config_.log(reason_format, got, expected);
        config_.log(
            "Audio FEC has been disabled due to an incompatibility with your host's old "
            "software!\n");
    }
    // Set even without a log function, and never cleared again: from now on add() delivers data
    // packets directly and ignores FEC packets.
    fec_disabled_ = true;
}

bool AudioFecQueue::check(const std::uint8_t* packet, int length, Incoming& in) {
    // add() has already made sure of 12 bytes, which covers the fields read from a data packet.
    // The FEC fields run up to byte 23, hence the separate length test.
    in.payload_type = packet[1];
    if (in.payload_type == kAudioFecPayloadType) {
        if (length < kFecHeaderSize) {
            if (config_.log)
                config_.log("RTP audio FEC packet too small: %u\n", static_cast<unsigned>(length));
            return false;
        }
        in.fec = true;
        in.index = packet[12];
        if (in.index > 1) {
            if (config_.log)
                config_.log("Too many audio FEC shards: %u\n", static_cast<unsigned>(in.index));
            return false;
        }
        // This is the payload type of the protected data packets, not of the FEC packet itself.
        // repair() writes it into the headers it rebuilds.
        in.payload_type = packet[13];
        in.base = read_be16(packet + 14);
        // Data packets find their block by clearing the two low bits of the sequence number. A FEC
        // base that is not a multiple of four could never match such a block.
        if (in.base % 4 != 0) {
            disable("Invalid FEC block base sequence number (got %u, expected %u)\n", in.base,
                    in.base & ~3u);
            return false;
        }
        in.base_timestamp = read_be32(packet + 16);
        in.ssrc = read_be32(packet + 20);
        in.block_size = length - kFecHeaderSize;
        return true;
    }
    if (in.payload_type != kAudioDataPayloadType) {
        if (config_.log)
            config_.log("Invalid RTP audio payload type: %u\n",
                        static_cast<unsigned>(in.payload_type));
        return false;
    }
    // Sequence number, timestamp and SSRC of the RTP header arrive in host order, so they are read
    // natively, unlike the big-endian fields of the FEC header above.
    in.seq = read_u16(packet + 2);
    // Data older than the oldest accepted block shows that the network reorders packets or delays
    // them. Leaving fast mode makes decide() wait before it gives up a block. The test is skipped
    // until a first block has been retired.
    if (!synchronizing_ && older(in.seq, oldest_base_)) {
        last_oos_seq_ = in.seq;
        if (!oos_data_seen_) {
            if (config_.log) {
                config_.log("Leaving fast audio recovery mode after OOS audio data (%u < %u)\n",
                            static_cast<unsigned>(in.seq), static_cast<unsigned>(oldest_base_));
            }
            oos_data_seen_ = true;
        }
    } else if (oos_data_seen_ && static_cast<std::int16_t>(oldest_base_ - last_oos_seq_) < 0) {
        // Reached once oldest_base_ has moved half the sequence range past the last late packet,
        // where the signed difference turns negative. With a late packet at 100, that happens at
        // base 32868.
        if (config_.log)
            config_.log("Entering fast audio recovery mode after sequenced audio data\n");
        oos_data_seen_ = false;
    }
    // Sequence number 103 gives base 100 and index 3. With 5 ms packets, 15 is subtracted from its
    // timestamp to get that of shard 0.
    in.base = static_cast<std::uint16_t>(in.seq & ~3u);
    in.index = in.seq - in.base;
    in.base_timestamp =
        read_u32(packet + 4) - static_cast<std::uint32_t>(in.index) * config_.packet_duration_ms;
    in.ssrc = read_u32(packet + 8);
    in.block_size = length - kRtpHeaderSize;
    return true;
}

AudioFecQueue::Block* AudioFecQueue::find_or_create(const Incoming& in, bool& keep) {
    keep = false;
    Block* after = nullptr;  // the block the new one goes behind
    for (Block* b = head_; b != nullptr; b = b->next) {
        if (b->base_seq == in.base) {
            // The codec needs shards of equal length, and the copy in add() relies on the size the
            // block was allocated with. A packet of another size therefore turns FEC off instead
            // of being stored.
            if (b->block_size != in.block_size) {
                disable("Audio block size mismatch (got %u, expected %u)\n",
                        static_cast<unsigned>(in.block_size), b->block_size);
                keep = true;
                return nullptr;
            }
            if (b->complete) keep = true;
            return keep ? nullptr : b;
        }
        // The list is sorted by age, so the block cannot appear further on, and the new one
        // belongs right behind the last block passed.
        if (older(in.base, b->base_seq)) break;
        after = b;
    }
    const auto size = static_cast<std::uint16_t>(in.block_size);
    Block* block = nullptr;
    if (cached_ > 0) {
        // The oldest cached block is taken out whether or not it fits. One of the wrong size is
        // freed, so the cache empties itself of old sizes when the packet size changes.
        Block* first = cache_[0];
        std::memmove(cache_, cache_ + 1, sizeof(Block*) * static_cast<std::size_t>(--cached_));
        if (first->block_size == size) {
            block = first;
        } else {
            Block::destroy(first);
        }
    }
    if (block == nullptr) block = Block::create(size);
    if (block == nullptr) {
        keep = true;
        return nullptr;
    }
    // The reset below would also wipe the shard pointers, which still refer to the buffers behind
    // this record. They are saved first and put back afterwards.
    std::uint8_t* data[kDataShards];
    std::uint8_t* parity[kParityShards];
    std::memcpy(data, block->data, sizeof(data));
    std::memcpy(parity, block->parity, sizeof(parity));
    *block = Block{};
    std::memcpy(block->data, data, sizeof(data));
    std::memcpy(block->parity, parity, sizeof(parity));
    block->block_size = size;
    block->base_seq = in.base;
    block->base_timestamp = in.base_timestamp;
    block->ssrc = in.ssrc;
    block->payload_type = in.payload_type;
    std::memset(block->missing, 1, sizeof(block->missing));
    // Taken when the first packet of the block arrives; decide() measures the block's age from
    // here.
    block->first_receive_us = now();

    block->prev = after;
    block->next = after != nullptr ? after->next : head_;
    if (block->next != nullptr) block->next->prev = block;
    if (after != nullptr) {
        after->next = block;
    } else {
        head_ = block;
    }
    return block;
}

AddResult AudioFecQueue::add(const std::uint8_t* packet, int length) {
    if (packet == nullptr || length < kRtpHeaderSize) {
        // Too short for an RTP header (the receive loop drops these before, but nothing here
        // may read past the datagram).
        const bool fec = packet != nullptr && length >= 2 && packet[1] == kAudioFecPayloadType;
        if (!fec_disabled_ && config_.log != nullptr && packet != nullptr) {
            config_.log(fec ? "RTP audio FEC packet too small: %u\n"
                            : "RTP audio data packet too small: %u\n",
                        static_cast<unsigned>(length < 0 ? 0 : length));
        }
        return AddResult::Keep;
    }
    if (fec_disabled_) {
        return packet[1] == kAudioDataPayloadType ? AddResult::Deliver : AddResult::Keep;
    }
    Incoming in;
    if (!check(packet, length, in)) return AddResult::Keep;
    if (in.block_size > 0xFFFF) return AddResult::Keep;  // cannot come in one datagram

    if (synchronizing_ && oldest_base_ == 0) {
        // The block in progress at start is skipped.
        oldest_base_ = next_seq_ = static_cast<std::uint16_t>(in.base + 4);
        return AddResult::Keep;
    }
    // Drops late data and FEC packets alike. Creating a block for them would put an already
    // finished block back at the head of the list.
    if (older(in.base, oldest_base_)) return AddResult::Keep;

    bool keep = false;
    Block* block = find_or_create(in, keep);
    if (keep || block == nullptr) return AddResult::Keep;

    const int shard = in.fec ? kDataShards + in.index : in.index;
    if (!block->missing[shard]) return AddResult::Keep;  // a duplicate
    if (in.fec) {
        std::memcpy(block->parity[in.index], packet + kFecHeaderSize, block->block_size);
        ++block->parity_received;
    } else {
        std::memcpy(block->data[in.index], packet, static_cast<std::size_t>(length));
        ++block->data_received;
    }
    block->missing[shard] = 0;

    // Repair runs for a delivered packet too: it may be the fourth shard of its block, and no
    // later packet of the block need come to trigger it.
    repair(*block);
    // The packet due next skips the copy through next(), but its shard was stored above because
    // repair may need it. advance() comes last since it can retire the block. Packets held behind
    // this one may now be due, and next() returns them even though the result is Deliver.
    if (!in.fec && in.seq == next_seq_) {
        advance(*block);
        return AddResult::Deliver;
    }
    return decide();
}

void AudioFecQueue::repair(Block& block) {
    // Any four of the six shards are enough: data 0 and 1 with both parity shards allow data 2 and
    // 3 to be rebuilt. With all four data shards present the codec is not called.
    if (block.complete || block.data_received + block.parity_received < kDataShards) return;
    if (block.data_received < kDataShards) {
        std::uint8_t* shards[kShards] = {block.data[0] + kRtpHeaderSize,
                                         block.data[1] + kRtpHeaderSize,
                                         block.data[2] + kRtpHeaderSize,
                                         block.data[3] + kRtpHeaderSize,
                                         block.parity[0],
                                         block.parity[1]};
        if (fec::fec_codec_reconstruct(codec_.get(), shards, block.missing, kShards,
                                       block.block_size) != 0) {
            return;
        }
        for (int i = 0; i < kDataShards; ++i) {
            if (!block.missing[i]) continue;
            // FEC covers the payload only, so the RTP header is written here. Sequence number,
            // timestamp and SSRC go in as host order, as in received packets. Shard 2 of base
            // timestamp 1000 with 5 ms packets gets 1010.
            std::uint8_t* header = block.data[i];
            const auto seq = static_cast<std::uint16_t>(block.base_seq + i);
            const std::uint32_t timestamp =
                block.base_timestamp + static_cast<std::uint32_t>(i) * config_.packet_duration_ms;
            // RTP version 2 without padding, extension or contributing sources.
            header[0] = 0x80;
            header[1] = block.payload_type;
            std::memcpy(header + 2, &seq, 2);
            std::memcpy(header + 4, &timestamp, 4);
            std::memcpy(header + 8, &block.ssrc, 4);
            block.missing[i] = 0;
        }
    }
    block.complete = true;
}

bool AudioFecQueue::next_ready(const Block& block) const {
    // A block that was given up is ready whatever it lacks, because next() fills its gaps with
    // markers.
    if (block.allow_discontinuity) return true;
    return block.next_index < kDataShards && !block.missing[block.next_index] &&
           static_cast<std::uint16_t>(block.base_seq + block.next_index) == next_seq_;
}

AddResult AudioFecQueue::decide() {
    Block* head = head_;
    if (head == nullptr) return AddResult::Keep;
    if (!next_ready(*head)) {
        // No packet of the blocks before the head was kept, so both positions jump to the head.
        // With next_seq_ at 100 and a head at 108, packets 100 to 107 are skipped without markers,
        // and add() drops them if they still come.
        if (older(next_seq_, head->base_seq)) {
            next_seq_ = oldest_base_ = head->base_seq;
        } else if (head->next != nullptr) {
            const std::uint64_t limit = 10000 + 4 * std::uint64_t{config_.packet_duration_ms};
            // A later block exists, so the head is overdue. In fast recovery mode it is given up
            // at once; after out-of-order data it first gets time for stragglers.
            if (!oos_data_seen_ || now() - head->first_receive_us > limit) {
                if (config_.log != nullptr) {
                    config_.log(
                        "Unable to recover audio data block %u to %u (%u+%u=%u received < %u "
                        "needed)\n",
                        static_cast<unsigned>(head->base_seq),
                        static_cast<unsigned>(static_cast<std::uint16_t>(head->base_seq + 3)),
                        static_cast<unsigned>(head->data_received),
                        static_cast<unsigned>(head->parity_received),
                        static_cast<unsigned>(head->data_received + head->parity_received),
                        static_cast<unsigned>(kDataShards));
                }
                head->allow_discontinuity = true;
            }
        }
    }
    // Asked again because the steps above may have made the head ready.
    return next_ready(*head) ? AddResult::Ready : AddResult::Keep;
}

void AudioFecQueue::advance(Block& block) {
    ++block.next_index;
    ++next_seq_;
    if (block.next_index == kDataShards) retire(&block);
}

// Always the head in a well-formed stream; unlinking the block itself keeps the list sound
// whatever the sequence numbers did.
void AudioFecQueue::retire(Block* block) {
    if (block->prev != nullptr) {
        block->prev->next = block->next;
    } else {
        head_ = block->next;
    }
    if (block->next != nullptr) block->next->prev = block->prev;
    // From here on add() rejects packets for this block, including parity that arrives after the
    // data was complete.
    oldest_base_ = static_cast<std::uint16_t>(block->base_seq + 4);
    synchronizing_ = false;
    release(block);
}

void AudioFecQueue::release(Block* block) {
    // Keeps up to four blocks for reuse, which saves an allocation per block while the packet size
    // stays the same.
    if (cached_ < 4) {
        cache_[cached_++] = block;
    } else {
        Block::destroy(block);
    }
}

QueuedPacket AudioFecQueue::next(std::size_t headroom, int& length) {
    length = 0;
    Block* head = head_;
    if (head == nullptr || !next_ready(*head)) return QueuedPacket{};
    // A marker is a non-null pointer with length 0, whereas nothing ready is a null pointer with
    // length 0. Callers have to test the pointer first.
    if (head->allow_discontinuity && head->missing[head->next_index]) {
        // malloc(0) may return null, which would look like having no packet, so at least one byte
        // is requested. malloc is used because FreeDeleter releases with free.
        QueuedPacket lost(static_cast<std::uint8_t*>(std::malloc(headroom > 0 ? headroom : 1)));
        if (!lost) return QueuedPacket{};
        advance(*head);
        return lost;
    }
    const std::size_t size = kRtpHeaderSize + std::size_t{head->block_size};
    QueuedPacket packet(static_cast<std::uint8_t*>(std::malloc(headroom + size)));
    // Returning before advance() leaves the position unchanged, so the same packet is tried again
    // on the next call.
    if (!packet) return QueuedPacket{};
    std::memcpy(packet.get() + headroom, head->data[head->next_index], size);
    length = static_cast<int>(size);
    advance(*head);
    return packet;
}

}  // namespace tessaline::audio
