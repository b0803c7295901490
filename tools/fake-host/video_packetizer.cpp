/*
 * Splits an encoded frame into RTP datagrams with Reed-Solomon parity. packetize puts the
 * version's frame header before the access unit, cuts the result into equal chunks, groups them
 * into FEC blocks, computes parity, applies the configured loss and passes the survivors through
 * datagram_for_wire, which encrypts when asked. Sequence number, stream index, IV counter and
 * random generator run on from frame to frame, so one instance must serve a whole stream, with its
 * frames given in order. There is no locking.
 */
#include "video_packetizer.h"

#include <isa-l/erasure_code.h>
#include <algorithm>
#include <numeric>

namespace pelsar::fakehost {
namespace {

constexpr int kRtpHeader = 12;
constexpr int kVideoHeader = 16;

// Compares as a tuple: a later part counts only when the earlier ones are equal, so 7.2.0 is at
// least 7.1.450 although its patch is lower.
struct Version {
    int major, minor, patch;
    bool at_least(int a, int b, int c) const {
        if (major != a) return major > a;
        if (minor != b) return minor > b;
        return patch >= c;
    }
};

// Overwrites bytes already in the buffer and keeps only the low ones of v; the caller makes sure
// the range exists.
void put_at_be(Bytes& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}
void put_at_le(Bytes& b, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// config_ is declared first and therefore initialised first, which is what allows the sequence
// number and the seed to be read from it after the move.
VideoPacketizer::VideoPacketizer(PacketizerConfig config)
    : config_(std::move(config)), sequence_(config_.first_sequence), random_(config_.loss_seed) {}

bool VideoPacketizer::multi_block() const {
    return Version{config_.major, config_.minor, config_.patch}.at_least(7, 1, 431);
}

// The frame header this host writes before the first payload: its long form where the host has
// one (first byte other than 1).
int VideoPacketizer::header_length() const {
    const Version v{config_.major, config_.minor, config_.patch};
    // Tested from newest to oldest, as the first match wins: 7.1.431 falls through to 24 and
    // 7.1.449 to 41. The length is not monotonic, being 12 from 7.1.320 and 8 again from 7.1.350.
    if (v.at_least(7, 2, 0) || v.at_least(7, 1, 450)) return 44;
    if (v.at_least(7, 1, 446)) return 41;
    if (v.at_least(7, 1, 415)) return 24;
    if (v.at_least(7, 1, 350)) return 8;
    if (v.at_least(7, 1, 320)) return 12;
    if (v.at_least(5, 0, 0)) return 8;
    return 0;
}

Bytes VideoPacketizer::datagram_for_wire(Bytes plain, std::uint32_t frame) {
    if (!config_.encrypt) return plain;
    Bytes iv(12, 0);
    // GCM must not use an IV twice under one key. The counter rises before each use, so the first
    // datagram has 1, and the two letters fill the last bytes of the twelve.
    put_at_le(iv, 0, ++iv_counter_, 4);
    iv[10] = 'V';
    iv[11] = 'H';
    std::uint8_t tag[16];
    const Bytes cipher = gcm_encrypt(config_.key, iv, plain.data(), plain.size(), tag);
    // The IV, frame number and tag travel in clear ahead of the ciphertext, since the receiver
    // needs them to decrypt.
    Bytes out(iv);
    put_le32(out, frame);
    out.insert(out.end(), tag, tag + 16);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

PacketizedFrame VideoPacketizer::packetize(std::uint32_t frame, const Bytes& access_unit,
                                           bool idr) {
    const Version v{config_.major, config_.minor, config_.patch};
    Bytes data;
    const int hl = header_length();
    if (hl > 0) {
        data.assign(static_cast<std::size_t>(hl), 0);
        data[0] = 0x81;  // the long form
        if (config_.sunshine) {
            data[1] = 0x2A;  // 4.2 ms of host processing
            data[2] = 0x00;
        }
        // No bounds check is needed, as every version that gets here has a header of at least
        // eight bytes.
        if (v.at_least(7, 1, 350)) data[3] = idr ? 2 : 1;
    }
    data.insert(data.end(), access_unit.begin(), access_unit.end());

    // A packet must hold more than the video header, or the chunk size would be zero or negative.
    // Returning here leaves the sequence counters untouched.
    if (config_.packet_size <= kVideoHeader) return {};
    const int chunk = config_.packet_size - kVideoHeader;
    const int shard_size = config_.packet_size + 16;
    // Rounded up: with a packet size of 1392 the chunk is 1376, and 3000 bytes take three packets.
    // An empty frame still gets one.
    const int count = std::max(1, static_cast<int>((data.size() + chunk - 1) / chunk));
    int blocks = 1;
    if (multi_block() && config_.max_block_data > 0) {
        // The block number has two bits in the packet, hence at most four blocks. 120 packets with
        // a limit of 50 make 3 blocks of 40; 500 packets would need 10, so they go into 4 blocks
        // of 125, above the limit.
        blocks = std::min(4, (count + config_.max_block_data - 1) / config_.max_block_data);
    }
    const std::uint32_t timestamp =
        static_cast<std::uint32_t>(std::uint64_t{frame} * 90000 / config_.fps);
    PacketizedFrame out;
    out.blocks = blocks;
    // The RTP header, with its extension when asked for; a data packet is this header and
    // packet size bytes, so with the extension it fills its whole shard.
    const std::size_t h = config_.rtp_extension ? kRtpHeader + 4 : kRtpHeader;
    const std::uint8_t rtp_flags = config_.rtp_extension ? 0x90 : 0x80;
    const int per_block = (count + blocks - 1) / blocks;
    int made = 0;
    for (int block = 0; block < blocks; ++block) {
        const int d = std::min(per_block, count - made);
        // Rounded up, so any percentage above zero gives a block with data at least one parity
        // packet: 3 packets at 20 percent get 1, and 40 get 8.
        const int p = (d * config_.fec_percentage + 99) / 100;
        std::vector<Bytes> shards;
        for (int i = 0; i < d; ++i, ++made) {
            Bytes packet(static_cast<std::size_t>(shard_size), 0);
            packet[0] = rtp_flags;
            packet[1] = 0x60;
            put_at_be(packet, 2, sequence_++, 2);
            put_at_be(packet, 4, timestamp, 4);
            put_at_be(packet, 8, config_.ssrc, 4);
            // A 24-bit counter of data packets only, placed above a zero low byte. Parity packets
            // do not advance it, though they do take sequence numbers.
            put_at_le(packet, h, (stream_index_++ & 0xFFFFFF) << 8, 4);
            put_at_le(packet, h + 4, frame, 4);
            // 0x04 marks the first packet of a block and 0x02 the last, so a block of one packet
            // carries 0x07.
            std::uint8_t flags = 0x01;
            if (i == 0) flags |= 0x04;
            if (i == d - 1) flags |= 0x02;
            packet[h + 8] = flags;
            packet[h + 10] = 0x10;
            // Last block number in the top two bits, this block's number in the next two: block 1
            // of 3 gives 0x90.
            packet[h + 11] = static_cast<std::uint8_t>((blocks - 1) << 6 | block << 4);
            put_at_le(packet, h + 12,
                      static_cast<std::uint32_t>(d) << 22 | static_cast<std::uint32_t>(i) << 12 |
                          static_cast<std::uint32_t>(config_.fec_percentage) << 4,
                      4);
            const std::size_t from = static_cast<std::size_t>(made) * chunk;
            // The last packet may be only partly filled, and the one packet of an empty frame not
            // at all; what is left stays zero.
            const std::size_t take =
                from < data.size() ? std::min<std::size_t>(chunk, data.size() - from) : 0;
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), take,
                        packet.begin() + h + kVideoHeader);
            shards.push_back(std::move(packet));
        }
        // Parity over the data shards as the client holds them: RTP fields in host order does
        // not matter, since the client rewrites those bytes of a rebuilt packet.
        std::vector<Bytes> parity(static_cast<std::size_t>(p),
                                  Bytes(static_cast<std::size_t>(shard_size), 0));
        if (p > 0) {
            std::vector<unsigned char> coefficients(static_cast<std::size_t>(p * d));
            for (int r = 0; r < p; ++r) {
                // An element of a Cauchy matrix, the inverse of r XOR (p + c) in GF(256). Rows use
                // the values 0 to p - 1 and columns p to p + d - 1, so the XOR is never zero as
                // long as d + p is at most 256.
                for (int c = 0; c < d; ++c)
                    coefficients[r * d + c] = gf_inv(static_cast<unsigned char>(r ^ (p + c)));
            }
            // ISA-L expands each coefficient into 32 bytes of lookup tables.
            std::vector<unsigned char> tables(static_cast<std::size_t>(32 * d * p));
            ec_init_tables(d, p, coefficients.data(), tables.data());
            std::vector<unsigned char*> sources, targets;
            for (auto& s : shards) sources.push_back(s.data());
            for (auto& t : parity) targets.push_back(t.data());
            // Data shards are one RTP header + packet size long on the wire; the rest is zeros.
            ec_encode_data(shard_size, d, p, tables.data(), sources.data(), targets.data());
        }
        // Has to follow the encoding, since these fields replace parity bytes. The stream index
        // and frame flags are left as computed, so that they can be recovered for a lost data
        // packet.
        for (int r = 0; r < p; ++r) {
            Bytes& packet = parity[r];
            packet[0] = rtp_flags;
            packet[1] = 0x60;
            put_at_be(packet, 2, sequence_++, 2);
            put_at_be(packet, 4, timestamp, 4);
            put_at_be(packet, 8, config_.ssrc, 4);
            put_at_le(packet, h + 4, frame, 4);
            packet[h + 10] = 0x10;
            packet[h + 11] = static_cast<std::uint8_t>((blocks - 1) << 6 | block << 4);
            put_at_le(packet, h + 12,
                      static_cast<std::uint32_t>(d) << 22 |
                          static_cast<std::uint32_t>(d + r) << 12 |
                          static_cast<std::uint32_t>(config_.fec_percentage) << 4,
                      4);
        }
        // Loss: which of the block's packets stay home.
        std::vector<bool> lost(static_cast<std::size_t>(d + p), false);
        std::vector<int> order(static_cast<std::size_t>(d + p));
        std::iota(order.begin(), order.end(), 0);
        // Shuffled even when the order is reset below, so listing a frame as unrepairable does not
        // change the losses drawn for later ones.
        std::shuffle(order.begin(), order.end(), random_);
        int drop = std::min(config_.loss_per_block, p);
        if (block == 0 && config_.unrepairable_frames.count(frame) != 0) {
            // With 40 data and 8 parity packets, nine data packets are dropped, one more than the
            // parity can rebuild.
            drop = std::min(d, p + 1);
            std::iota(order.begin(), order.end(), 0);  // data packets first
        }
        for (int i = 0; i < drop; ++i) lost[order[i]] = true;
        for (int i = 0; i < d + p; ++i) {
            // A lost packet already has its sequence number, so the client sees a gap; it never
            // reaches encryption and uses no IV.
            if (lost[i]) {
                ++out.dropped;
                continue;
            }
            Bytes plain = i < d ? shards[i] : parity[i - d];
            // Without the extension a data packet ends four bytes before its shard does; those
            // zeros count in the parity but are not sent.
            if (i < d) plain.resize(h + static_cast<std::size_t>(config_.packet_size));
            out.datagrams.push_back(datagram_for_wire(std::move(plain), frame));
        }
    }
    return out;
}

}  // namespace pelsar::fakehost
