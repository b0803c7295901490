// The host side of RTP video: one access unit becomes the datagrams of its frame, with the frame
// header of the host version, up to four FEC blocks on hosts that know them (7.1.431 and later),
// Reed-Solomon parity made by ISA-L from the Cauchy matrix, and optional AES-GCM.
//
// Parity packets: the parity is computed over whole data datagrams (RTP header, video header and
// payload, zero-padded to packet size + 16). A parity packet then carries, over its parity
// bytes, its own RTP header, frame index, multi-FEC bytes and FEC information, which the client
// needs to place it. Those are exactly the fields the client writes into a rebuilt data packet
// itself; the stream packet index, the frame flags and the payload come back from the parity.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "host_crypto.h"

namespace pelsar::fakehost {

struct PacketizerConfig {
    int major = 7, minor = 1, patch = 431;
    bool sunshine = true;
    int packet_size = 1392;  // the client's, from the offer
    int fec_percentage = 20;
    int max_block_data = 0;  // data packets per FEC block before a frame is split; 0: no limit
    int fps = 60;
    bool encrypt = false;
    Key key{};
    std::uint16_t first_sequence = 0;
    std::uint32_t ssrc = 0x5E55C0DE;
    // Loss: this many packets of every block are left out (never more than its parity count);
    // the frames listed lose one more than their first block can repair.
    int loss_per_block = 0;
    std::set<std::uint32_t> unrepairable_frames;
    std::uint32_t loss_seed = 1;
    // Every packet carries the RTP extension bit and a 4-byte extension (profile 0, length 0)
    // between the RTP header and the video header.
    bool rtp_extension = false;
};

struct PacketizedFrame {
    std::vector<Bytes> datagrams;  // in sending order, lost ones left out
    int dropped = 0;
    int blocks = 0;
};

class VideoPacketizer {
  public:
    explicit VideoPacketizer(PacketizerConfig config);
    PacketizedFrame packetize(std::uint32_t frame, const Bytes& access_unit, bool idr);
    bool multi_block() const;

  private:
    int header_length() const;
    Bytes datagram_for_wire(Bytes plain, std::uint32_t frame);

    PacketizerConfig config_;
    std::uint16_t sequence_;
    std::uint32_t stream_index_ = 0;
    std::uint32_t iv_counter_ = 0;
    std::mt19937 random_;
};

}  // namespace pelsar::fakehost
