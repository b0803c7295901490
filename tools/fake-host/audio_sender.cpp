/*
 * Streams synthetic Opus audio as RTP over a loopback UDP socket, adding two parity packets to a
 * full block of four data packets when the plan asks for FEC. A background thread collects the
 * client's pings and keeps the latest sender's address, which tells send() where to stream. send()
 * runs on its caller's thread: it makes PCM, encodes it, encrypts it if asked, withholds packets
 * by a seeded loss plan and returns a record of what was sent and lost. A mutex guards the pings
 * and address the two threads share.
 */
#include "audio_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <isa-l/erasure_code.h>
#include <openssl/evp.h>
#include <opus.h>
#include <opus_multistream.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

#include "base/thread.h"

namespace pelsar::fakehost {
namespace {

constexpr std::uint8_t kDataType = 97;
constexpr std::uint8_t kFecType = 127;
constexpr std::uint32_t kSsrc = 0x5EC0FFEE;
// The host's audio FEC rows: parity shard i = sum over j of row i, column j times data shard j.
constexpr std::uint8_t kParityRows[2 * 4] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};

void put_be16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Builds the fixed 12-byte RTP header, fields in network byte order; 0x80 means version 2 with no
// padding, extension or contributing sources.
Bytes rtp_header(std::uint8_t type, std::uint16_t sequence, std::uint32_t timestamp) {
    Bytes h{0x80, type};
    put_be16(h, sequence);
    put_be32(h, timestamp);
    put_be32(h, kSsrc);
    return h;
}

// One CBC message with standard padding; the IV counts with the sequence number from the key id.
std::optional<Bytes> cbc_encrypt(const Key& key, std::uint32_t counter, const Bytes& plain) {
    std::uint8_t iv[16] = {};
    // The counter fills the first four IV bytes, high byte first, and the other twelve stay zero:
    // 0x01020304 gives 01 02 03 04 00 and so on.
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (24 - 8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return std::nullopt;
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough; the real length is set after the
    // final call.
    Bytes out(plain.size() + 16);
    int n = 0, tail = 0;
    const bool ok =
        EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// A tone that glides, with a little seeded noise, so that no two frames encode alike; or, for
// the playback tests, one steady tone per channel.
class Signal {
  public:
    Signal(int channels, std::uint32_t seed, std::vector<double> tones, double amplitude)
        : channels_(channels), noise_(seed), tones_(std::move(tones)), amplitude_(amplitude) {}
    // Returns interleaved samples, one per channel for each instant. position_ runs on from call
    // to call, so the wave continues across packet borders instead of restarting in each one.
    std::vector<opus_int16> frame(int samples) {
        std::vector<opus_int16> pcm(static_cast<std::size_t>(samples * channels_));
        if (!tones_.empty()) {
            for (int i = 0; i < samples; ++i, ++position_) {
                const double t = position_ / 48000.0;
                for (int c = 0; c < channels_; ++c) {
                    // Tones repeat when there are fewer of them than channels: with two tones and
                    // six channels, channels 0, 2 and 4 get the first. The amplitude is a fraction
                    // of full scale and must stay within 1 to fit 16 bits.
                    const double hz = tones_[static_cast<std::size_t>(c) % tones_.size()];
                    pcm[static_cast<std::size_t>(i * channels_ + c)] =
                        static_cast<opus_int16>(amplitude_ * std::sin(2 * M_PI * hz * t) * 32767);
                }
            }
            return pcm;
        }
        std::uniform_real_distribution<double> noise(-0.05, 0.05);
        for (int i = 0; i < samples; ++i, ++position_) {
            const double t = position_ / 48000.0;
            const double tone = 0.3 * std::sin(2 * M_PI * (330 + 40 * std::sin(t)) * t);
            // Each channel draws its own noise, and those after the first are scaled to 0.8. The
            // peak is (0.3 + 0.05) * 32767, about 11468, so the cast cannot overflow.
            for (int c = 0; c < channels_; ++c) {
                pcm[static_cast<std::size_t>(i * channels_ + c)] =
                    static_cast<opus_int16>((tone + noise(noise_)) * 32767 * (c == 0 ? 1.0 : 0.8));
            }
        }
        return pcm;
    }

  private:
    int channels_;
    std::mt19937 noise_;
    std::vector<double> tones_;
    double amplitude_;
    std::int64_t position_ = 0;
};

// Stereo through the plain encoder, surround through the multistream one.
class Encoder {
  public:
    static tl::expected<Encoder, std::string> open(const AudioParams& params) {
        Encoder e;
        int error = 0;
        if (params.channels == 2) {
            e.stereo_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
            if (!e.stereo_)
                return tl::unexpected(
                    fmt::format("audio: opus_encoder_create: {}", opus_strerror(error)));
            // Constant bit rate keeps the four packets of a block the same size, as FEC needs.
            opus_encoder_ctl(e.stereo_, OPUS_SET_VBR(0));
            opus_encoder_ctl(e.stereo_, OPUS_SET_BITRATE(96000));
            return e;
        }
        // Opus reads one mapping entry per channel through the bare pointer, so the length has to
        // match before the call.
        if (static_cast<int>(params.mapping.size()) != params.channels)
            return tl::unexpected(
                fmt::format("audio: no mapping for {} channels", params.channels));
        e.surround_ = opus_multistream_encoder_create(48000, params.channels, params.streams,
                                                      params.coupled_streams, params.mapping.data(),
                                                      OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
        if (!e.surround_)
            return tl::unexpected(
                fmt::format("audio: opus_multistream_encoder_create: {}", opus_strerror(error)));
        opus_multistream_encoder_ctl(e.surround_, OPUS_SET_VBR(0));
        opus_multistream_encoder_ctl(e.surround_, OPUS_SET_BITRATE(64000 * params.channels));
        return e;
    }
    // The source gives up its pointers, so that its destructor does not destroy the encoder that
    // has just moved here.
    Encoder(Encoder&& other) noexcept
        : stereo_(std::exchange(other.stereo_, nullptr)),
          surround_(std::exchange(other.surround_, nullptr)) {}
    Encoder(const Encoder&) = delete;
    ~Encoder() {
        if (stereo_) opus_encoder_destroy(stereo_);
        if (surround_) opus_multistream_encoder_destroy(surround_);
    }
    // The size of `out` on entry is the room Opus may fill, so the caller sizes it first. The
    // result is the number of bytes written, or a negative Opus error code.
    int encode(const std::vector<opus_int16>& pcm, int samples, Bytes& out) {
        const auto room = static_cast<opus_int32>(out.size());
        return stereo_ ? opus_encode(stereo_, pcm.data(), samples, out.data(), room)
                       : opus_multistream_encode(surround_, pcm.data(), samples, out.data(), room);
    }

  private:
    Encoder() = default;
    OpusEncoder* stereo_ = nullptr;
    OpusMSEncoder* surround_ = nullptr;
};

}  // namespace

// Any four of the six shards restore the block. With two data packets lost and both parity packets
// arrived, 2 + 2 = 4 is enough; without FEC a single lost data packet leaves 3 and the block
// cannot be rebuilt.
bool SentAudioBlock::rebuildable() const {
    int arrived = 0;
    for (const bool lost : data_lost) arrived += lost ? 0 : 1;
    if (sent_fec) {
        for (const bool lost : parity_lost) arrived += lost ? 0 : 1;
    }
    return arrived >= 4;
}

tl::expected<std::unique_ptr<AudioSender>, std::string> AudioSender::start(
    const std::string& address, std::uint16_t port) {
    std::unique_ptr<AudioSender> sender(new AudioSender());
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
        return tl::unexpected("audio: the fake host binds loopback only: " + address);
    }
    sender->socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender->socket_ < 0)
        return tl::unexpected(fmt::format("audio socket: {}", std::strerror(errno)));
    if (::bind(sender->socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        return tl::unexpected(
            fmt::format("audio bind {}:{}: {}", address, port, std::strerror(errno)));
    }
    // With port 0 the system picks a free port, so the bound one is read back for port_.
    socklen_t length = sizeof sa;
    ::getsockname(sender->socket_, reinterpret_cast<sockaddr*>(&sa), &length);
    sender->port_ = ntohs(sa.sin_port);
    if (::pipe2(sender->wake_, O_CLOEXEC) != 0)
        return tl::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    // The thread refers to the object itself, not to the local unique_ptr, which is moved out on
    // return while the object stays where it is. The socket and pipe must exist before this, since
    // the loop polls both at once.
    AudioSender& s = *sender;
    s.thread_ = std::thread([&s] { s.ping_loop(); });
    return sender;
}

AudioSender::~AudioSender() {
    // The ping loop polls without a timeout, so a byte in the pipe is what wakes it to leave. The
    // join comes before the closes, so the thread never polls a descriptor that has been closed.
    if (wake_[1] >= 0) {
        const char stop = 1;
        (void)!::write(wake_[1], &stop, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (const int fd : {socket_, wake_[0], wake_[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void AudioSender::ping_loop() {
    pelsar::set_current_thread_name("FakeHostAudio");
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        std::uint8_t buffer[64];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) continue;
        {
            // The ping and its sender's address are stored under one lock, so whoever sees a first
            // ping also finds an address.
            std::lock_guard lock(mutex_);
            pings_.emplace_back(buffer, buffer + n);
            client_ = from;
        }
        changed_.notify_all();
    }
}

std::vector<Bytes> AudioSender::pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

std::optional<sockaddr_in> AudioSender::client() const {
    std::lock_guard lock(mutex_);
    return client_;
}

// The count covers all pings since the start, not only those that arrive during the call; false
// means the limit passed first.
bool AudioSender::wait_for_pings(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pings_.size() >= count; });
}

tl::expected<AudioRecord, std::string> AudioSender::send(const AudioParams& params,
                                                         const AudioPlan& plan) {
    if (params.channels != 2 && params.channels != 6 && params.channels != 8)
        return tl::unexpected(fmt::format(
            "audio: {} channels; this host encodes stereo, 5.1 and 7.1", params.channels));
    if (params.packet_duration_ms != 5 && params.packet_duration_ms != 10) {
        return tl::unexpected(
            fmt::format("audio: packet duration {} ms", params.packet_duration_ms));
    }
    if (!wait_for_pings(1, std::chrono::seconds(10)))
        return tl::unexpected(std::string("audio: no ping from the client"));
    // The address is copied once, so a later ping from elsewhere does not redirect a stream
    // already running. The wait above guarantees that it holds a value.
    const sockaddr_in client = *this->client();

    auto encoder = Encoder::open(params);
    if (!encoder) return tl::unexpected(encoder.error());
    Signal signal(params.channels, plan.signal_seed, plan.tone_hz, plan.tone_amplitude);
    // At 48000 Hz a millisecond is 48 samples, so 5 ms is 240 per channel and 10 ms is 480.
    const int samples = 48 * params.packet_duration_ms;

    // ISA-L expands each coefficient into 32 table bytes, here for 4 data shards times 2 parity
    // rows.
    std::uint8_t tables[32 * 4 * 2];
    ec_init_tables(4, 2, const_cast<std::uint8_t*>(kParityRows), tables);

    std::mt19937 random(plan.loss.seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    int lossy_position = 0;  // packets, data and FEC, into the lossy middle
    int lossy_block = 0;
    bool block_dropped = false;
    // Must be called once per packet in sending order, as it advances the loss position. With
    // burst_every 10 and burst_length 2, positions 0, 1, 10 and 11 are lost. The random draw
    // happens even for a packet already lost, so the other loss kinds do not shift the random
    // sequence.
    auto decide_lost = [&](bool lossy) {
        if (!lossy) return false;
        const AudioLoss& loss = plan.loss;
        bool lost = block_dropped;
        if (loss.burst_every > 0 && lossy_position % loss.burst_every < loss.burst_length)
            lost = true;
        if (loss.random > 0 && chance(random) < loss.random) lost = true;
        ++lossy_position;
        return lost;
    };

    AudioRecord record;
    record.params = params;
    std::vector<Bytes> payloads;  // of the block in progress, as sent
    SentAudioBlock block{};
    auto transmit = [&](const Bytes& datagram) {
        ::sendto(socket_, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client), sizeof client);
    };

    auto next_send = std::chrono::steady_clock::now();
    for (int i = 0; i < plan.packets; ++i) {
        // The sequence may wrap from 65535 to 0 without upsetting the blocks, because 65536 is a
        // multiple of 4. Blocks follow the sequence, not i.
        const auto sequence = static_cast<std::uint16_t>(plan.first_sequence + i);
        const auto timestamp = static_cast<std::uint32_t>(i * params.packet_duration_ms);
        const int index = sequence & 3;
        // A block is lossy when all of its packets lie in the plan's middle.
        const int block_start = i - index;
        // With 12 packets, a lead and tail of 4 and a first sequence of 0, only packets 4 to 7 are
        // lossy. With a first sequence of 2, packet 0 has block_start -2, so that partial block is
        // lossless even with no lead.
        const bool lossy = block_start >= plan.lossless_lead &&
                           block_start + 4 <= plan.packets - plan.lossless_tail;
        if (index == 0) {
            block = SentAudioBlock{};
            block.base = sequence;
            payloads.clear();
            // With block_every 3, lossy blocks 2, 5, 8 and so on, counted from 0, lose all their
            // packets, parity included.
            block_dropped = lossy && plan.loss.block_every > 0 &&
                            lossy_block % plan.loss.block_every == plan.loss.block_every - 1;
            if (lossy) ++lossy_block;
        }

        const std::vector<opus_int16> pcm = signal.frame(samples);
        Bytes opus(1400);
        const int n = encoder->encode(pcm, samples, opus);
        if (n < 0) return tl::unexpected(fmt::format("audio: opus_encode: {}", opus_strerror(n)));
        opus.resize(static_cast<std::size_t>(n));
        Bytes payload = opus;
        if (params.encrypted) {
            auto cipher = cbc_encrypt(params.key, params.key_id + sequence, opus);
            if (!cipher) return tl::unexpected(std::string("audio: CBC encryption failed"));
            payload = std::move(*cipher);
        }
        const bool lost = decide_lost(lossy);
        // Lost packets are still encoded, recorded and kept in payloads, since the parity is
        // computed over all four. The record holds the Opus bytes before encryption.
        record.packets.push_back({sequence, opus, lost});
        block.data_lost[index] = lost;
        payloads.push_back(payload);

        if (plan.before_packet) {
            // The hook may take long; moving the schedule up to now keeps the packets after it
            // from going out in a burst to catch up.
            plan.before_packet(record);
            next_send = std::max(next_send, std::chrono::steady_clock::now());
        }
        // The pause falls before packet i itself goes out and delays all later packets by as much.
        if (plan.pause_after == i) next_send += plan.pause;
        // Sleeping until fixed times keeps encoding time from adding up as drift. A lost packet
        // still uses its slot, so the client sees a gap of the right length.
        std::this_thread::sleep_until(next_send);
        next_send += std::chrono::milliseconds(params.packet_duration_ms);
        if (!lost) {
            Bytes datagram = rtp_header(kDataType, sequence, timestamp);
            datagram.insert(datagram.end(), payload.begin(), payload.end());
            transmit(datagram);
        }

        // The block's FEC follows its fourth data packet; a block begun before the plan has none.
        if (index != 3 || payloads.size() != 4) continue;
        // Only full blocks get here, so one cut short at either end of the plan has no entry in
        // record.blocks.
        block.sent_fec = plan.fec;
        if (plan.fec) {
            // Parity is computed byte by byte across the four payloads, so they need one common
            // size.
            const std::size_t size = payloads[0].size();
            for (const Bytes& p : payloads) {
                if (p.size() != size)
                    return tl::unexpected(
                        std::string("audio: packets of one block differ in size"));
            }
            Bytes parity[2] = {Bytes(size), Bytes(size)};
            std::uint8_t* data[4] = {payloads[0].data(), payloads[1].data(), payloads[2].data(),
                                     payloads[3].data()};
            std::uint8_t* coding[2] = {parity[0].data(), parity[1].data()};
            ec_encode_data(static_cast<int>(size), 4, 2, tables, data, coding);
            // This is the timestamp of the block's first packet: at 5 ms per packet, a fourth
            // packet at 15 gives 0.
            const auto base_timestamp =
                static_cast<std::uint32_t>(timestamp - 3u * params.packet_duration_ms);
            for (int shard = 0; shard < 2; ++shard) {
                Bytes datagram = rtp_header(
                    kFecType, static_cast<std::uint16_t>(block.base + shard), base_timestamp);
                // Twelve bytes of FEC header follow the RTP header: shard number, data type, base
                // sequence, base timestamp and SSRC. The parity thus starts at byte 24.
                datagram.push_back(static_cast<std::uint8_t>(shard));
                datagram.push_back(kDataType);
                put_be16(datagram, block.base);
                put_be32(datagram, base_timestamp);
                put_be32(datagram, kSsrc);
                datagram.insert(datagram.end(), parity[shard].begin(), parity[shard].end());
                block.parity_lost[shard] = decide_lost(lossy);
                if (!block.parity_lost[shard]) transmit(datagram);
            }
        }
        record.blocks.push_back(block);
    }
    return record;
}

}  // namespace pelsar::fakehost
