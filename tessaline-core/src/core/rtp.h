// The fixed RTP header as the streams read it: on the wire big-endian, turned to host order in
// place on receipt so the queues can read its fields directly.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

namespace tessaline::core {

// Converts the sequence number, timestamp and SSRC of the 12-byte header at `rtp` in place.
inline void rtp_header_to_host_order(std::uint8_t* rtp) {
    std::uint16_t seq;
    std::uint32_t timestamp, ssrc;
    std::memcpy(&seq, rtp + 2, 2);
    std::memcpy(&timestamp, rtp + 4, 4);
    std::memcpy(&ssrc, rtp + 8, 4);
    seq = ntohs(seq);
    timestamp = ntohl(timestamp);
    ssrc = ntohl(ssrc);
    std::memcpy(rtp + 2, &seq, 2);
    std::memcpy(rtp + 4, &timestamp, 4);
    std::memcpy(rtp + 8, &ssrc, 4);
}

}  // namespace tessaline::core
