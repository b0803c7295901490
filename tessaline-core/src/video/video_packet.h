// The shape of one received video datagram in memory: packet size + 16 bytes of datagram, then
// the queue entry that carries the packet through the RTP queue. The depacketizer later reuses
// that entry's storage for the buffer it hands to the decoder, so a packet is never copied.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tessaline/core.h"

namespace tessaline::core {

// Video header bytes after the RTP header.
inline constexpr int kVideoHeaderSize = 16;
inline constexpr std::uint8_t kFlagContainsPicData = 0x01;
inline constexpr std::uint8_t kFlagEndOfFrame = 0x02;
inline constexpr std::uint8_t kFlagStartOfFrame = 0x04;
inline constexpr std::uint8_t kRtpExtensionBit = 0x10;

struct PacketEntry {
    PacketEntry* next;
    PacketEntry* previous;
    std::uint8_t* packet;           // start of the buffer
    std::uint64_t receive_time_us;  // the FEC block's, set once the block is complete
    std::uint64_t presentation_time_us;
    std::uint32_t rtp_timestamp;
    std::int32_t length;
    bool parity;
};
static_assert(sizeof(PacketEntry) == 56);

// The depacketizer's buffer entry in the same storage: the decoder's view plus what to free.
struct FrameBuffer {
    BufferEntry entry;  // first, so a BufferEntry* of the list is a FrameBuffer*
    void* allocation;
};
static_assert(sizeof(FrameBuffer) <= sizeof(PacketEntry));

inline std::size_t datagram_capacity(int packet_size) {
    return static_cast<std::size_t>(packet_size) + 16;
}
inline std::size_t packet_allocation_size(int packet_size) {
    return datagram_capacity(packet_size) + sizeof(PacketEntry);
}
// packet_size is a multiple of 16, so the entry is aligned.
inline std::uint8_t* allocate_packet(int packet_size) {
    return static_cast<std::uint8_t*>(std::malloc(packet_allocation_size(packet_size)));
}
inline PacketEntry* entry_of(std::uint8_t* buffer, int packet_size) {
    return reinterpret_cast<PacketEntry*>(buffer + datagram_capacity(packet_size));
}

inline int rtp_header_length(const std::uint8_t* packet) {
    return (packet[0] & kRtpExtensionBit) ? 16 : 12;
}
inline std::uint16_t rtp_sequence(const std::uint8_t* packet) {
    std::uint16_t v;
    std::memcpy(&v, packet + 2, 2);
    return v;
}
inline std::uint32_t rtp_timestamp(const std::uint8_t* packet) {
    std::uint32_t v;
    std::memcpy(&v, packet + 4, 4);
    return v;
}
inline std::uint32_t read_le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// a is before b on a 16-bit or 32-bit circle.
inline bool seq_before(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(a - b) < 0;
}
inline bool frame_before32(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) < 0;
}

// What the queue and the depacketizer need from the rest of the core: the control stream's
// feedback, the decoder's submit for direct submission, and the video stream's key-frame flag.
class VideoHooks {
  public:
    virtual ~VideoHooks() = default;
    virtual void request_idr_frame() = 0;
    virtual void request_rfi_range(std::uint32_t first, std::uint32_t last) = 0;
    virtual void report_frame_received(std::uint32_t frame, bool wants_ack) = 0;
    virtual void queue_frame_fec_status(const std::uint8_t message[21]) = 0;
    virtual void track_connection_quality(std::uint32_t frame) = 0;
    virtual bool rfi_usable() = 0;
    virtual bool hdr_mode_enabled() = 0;
    virtual void mark_key_frame_assembled() = 0;
    virtual int submit_decode_unit(DecodeUnit* unit) = 0;
};

}  // namespace tessaline::core
