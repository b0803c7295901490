// The fake host's audio: a UDP socket on the host's address that learns the client from its
// pings, and a sender that streams libopus frames (stereo, or multistream surround) as RTP in
// blocks of four data packets with two FEC packets (the parity computed by ISA-L from the host's
// own coefficients), CBC-encrypted when the client's offer asked for it, leaving chosen packets out
// to imitate a lossy network.
#pragma once

#include <netinet/in.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "host_crypto.h"

namespace pelsar::fakehost {

struct AudioRecord;

// Which packets never leave the host. Every rule looks only at the lossy middle of a plan.
struct AudioLoss {
    double random = 0.0;  // chance that any one packet, data or FEC, is lost
    std::uint32_t seed = 1;
    int burst_every = 0;   // of every burst_every packets in a row ...
    int burst_length = 0;  // ... the first burst_length are lost
    int block_every = 0;   // every block_every-th block loses all six packets
};

struct AudioPlan {
    int packets = 0;  // data packets
    std::uint16_t first_sequence = 0;
    int lossless_lead = 0;  // data packets at the start that always arrive ...
    int lossless_tail = 0;  // ... and at the end
    AudioLoss loss;
    int pause_after = -1;  // data packets sent before a silence of `pause`
    std::chrono::milliseconds pause{0};
    bool fec = true;  // hosts whose FEC the client cannot use send it all the same
    std::uint32_t signal_seed = 7;
    // A steady tone per channel, in Hz, at `tone_amplitude`; empty: a gliding tone with noise.
    std::vector<double> tone_hz;
    double tone_amplitude = 0.5;
    // Called before each data packet leaves, with the record so far (that packet included). A
    // test that checks every packet holds the host here until its renderer has caught up; the
    // stream then goes on at its pace from that moment rather than in a burst.
    std::function<void(const AudioRecord&)> before_packet;
};

// What the client negotiated.
struct AudioParams {
    int packet_duration_ms = 5;
    int channels = 2;
    // Surround: libopus multistream with this layout. The mapping is the encoder's, for channels
    // in the order FL FR FC LFE BL BR (SL SR).
    int streams = 1;
    int coupled_streams = 1;
    std::vector<std::uint8_t> mapping;
    bool encrypted = false;
    Key key{};
    std::uint32_t key_id = 0;
};

struct SentAudioPacket {
    std::uint16_t sequence;
    Bytes opus;  // as the encoder made it, before any encryption
    bool lost;
};

struct SentAudioBlock {
    std::uint16_t base;
    bool data_lost[4];
    bool parity_lost[2];
    bool sent_fec;
    // Four of the six shards arrived.
    bool rebuildable() const;
};

struct AudioRecord {
    AudioParams params;
    std::vector<SentAudioPacket> packets;
    std::vector<SentAudioBlock> blocks;  // whole blocks only
};

class AudioSender {
  public:
    // Binds `address` at `port` (0: any free port).
    static tl::expected<std::unique_ptr<AudioSender>, std::string> start(const std::string& address,
                                                                         std::uint16_t port);
    ~AudioSender();
    AudioSender(const AudioSender&) = delete;
    AudioSender& operator=(const AudioSender&) = delete;

    std::uint16_t port() const { return port_; }
    // Every ping datagram so far, in arrival order.
    std::vector<Bytes> pings() const;
    // Where the last ping came from.
    std::optional<sockaddr_in> client() const;
    bool wait_for_pings(std::size_t count, std::chrono::milliseconds limit) const;

    // Streams the plan in real time on the calling thread, to the client the pings named.
    tl::expected<AudioRecord, std::string> send(const AudioParams& params, const AudioPlan& plan);

  private:
    AudioSender() = default;
    void ping_loop();

    int socket_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Bytes> pings_;
    std::optional<sockaddr_in> client_;
    std::thread thread_;
};

}  // namespace pelsar::fakehost
