// The audio RTP queue: reorders and de-duplicates the host's Opus data packets, rebuilds up to
// two lost packets of each block of four from its two FEC packets, hands in-order packets on at
// once, and when a block cannot be repaired moves past it, emitting an empty lost-packet marker
// for each data packet it could not recover. Fed by the audio receive thread only; not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tessaline/fec/reed_solomon.h"

namespace tessaline::audio {

inline constexpr std::uint8_t kAudioDataPayloadType = 97;
inline constexpr std::uint8_t kAudioFecPayloadType = 127;
inline constexpr int kRtpHeaderSize = 12;
inline constexpr int kFecHeaderSize = 24;  // RTP header + shard index, type, base, timestamp, SSRC

// What the queue needs from its surroundings, kept local so that it stands on the codec alone:
// the host's version (FEC needs host >= 7.1.415), the packet duration, a microsecond clock and
// the core's printf-style log.
struct AudioQueueConfig {
    std::int32_t host_major = 0;
    std::int32_t host_minor = 0;
    std::int32_t host_patch = 0;
    std::uint32_t packet_duration_ms = 5;
    std::uint64_t (*micros_now)() = nullptr;         // none: a monotonic clock of the process
    void (*log)(const char* format, ...) = nullptr;  // none: silent
};

enum class AddResult {
    Deliver,  // hand this very packet on now
    Ready,    // take packets with next()
    Keep,     // nothing to do; the caller keeps its buffer
};

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
// A packet from next(): `headroom` bytes for the caller's own header, then RTP header and payload.
using QueuedPacket = std::unique_ptr<std::uint8_t, FreeDeleter>;

class AudioFecQueue {
  public:
    explicit AudioFecQueue(const AudioQueueConfig& config);
    ~AudioFecQueue();
    AudioFecQueue(const AudioFecQueue&) = delete;
    AudioFecQueue& operator=(const AudioFecQueue&) = delete;

    // One received datagram whose RTP sequence number, timestamp and SSRC are already in host
    // order. The queue copies what it keeps.
    AddResult add(const std::uint8_t* packet, int length);

    // The next packet in sequence, or none when nothing is ready (or memory ran out: the packet
    // stays for the next call). `length` is 0 for a lost packet, else RTP header + payload.
    QueuedPacket next(std::size_t headroom, int& length);

    bool fec_disabled() const { return fec_disabled_; }
    // The stream settles its packet duration after the queue exists.
    void set_packet_duration(std::uint32_t ms) { config_.packet_duration_ms = ms; }

  private:
    struct Block;
    struct Incoming;

    bool check(const std::uint8_t* packet, int length, Incoming& in);
    Block* find_or_create(const Incoming& in, bool& keep);
    void repair(Block& block);
    bool next_ready(const Block& block) const;
    AddResult decide();
    void advance(Block& block);
    void retire(Block* block);
    void release(Block* block);
    void disable(const char* reason_format, unsigned got, unsigned expected);
    std::uint64_t now() const;

    AudioQueueConfig config_;
    Block* head_ = nullptr;
    Block* cache_[4] = {};
    int cached_ = 0;
    fec::FecCodecPtr codec_;
    std::uint16_t next_seq_ = 0;
    std::uint16_t oldest_base_ = 0;
    std::uint16_t last_oos_seq_ = 0;
    bool oos_data_seen_ = false;  // false: fast recovery mode
    bool synchronizing_ = true;
    bool fec_disabled_ = false;
};

}  // namespace tessaline::audio
