// The video receive path, datagram in to decode unit out, against a bare recvmmsg loop over the
// same datagrams. Each iteration first loads the receiving socket with the packets of a batch
// of frames (the fake host's packetizer with FEC, no loss; not timed), then drains it: through
// the whole path (batch receive, host check, byte order, RTP queue, block staging, depacketizer,
// decode unit handed to a decoder that accepts it) or with recvmmsg alone. The counter
// "per_frame" is the CPU time per frame.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <random>

#include "video/receive_path.h"
#include "video_packetizer.h"

using namespace tessaline::core;
using pelsar::fakehost::Bytes;

namespace {

constexpr int kPacketSize = 1392;

struct Profile {
    int bytes_per_frame;
    int frames_per_batch;
};
// 1080p60 at 20 Mbit/s and 2160p120 at 150 Mbit/s.
constexpr Profile k1080p60{20'000'000 / 8 / 60, 30};
constexpr Profile k2160p120{150'000'000 / 8 / 120, 10};

struct CountingHooks final : VideoHooks {
    long units = 0;
    void request_idr_frame() override {}
    void request_rfi_range(std::uint32_t, std::uint32_t) override {}
    void report_frame_received(std::uint32_t, bool) override {}
    void queue_frame_fec_status(const std::uint8_t*) override {}
    void track_connection_quality(std::uint32_t) override {}
    bool rfi_usable() override { return false; }
    bool hdr_mode_enabled() override { return false; }
    void mark_key_frame_assembled() override {}
    int submit_decode_unit(DecodeUnit*) override {
        ++units;
        return 0;
    }
};

// A loopback pair: the receiver with room for a whole batch.
struct Sockets {
    int receiver = -1, sender = -1;
    sockaddr_storage sender_address{};
    Sockets() {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int size = 64 << 20;
        if (::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
            ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::bind(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &length);
        ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
        length = sizeof sender_address;
        ::getsockname(sender, reinterpret_cast<sockaddr*>(&sender_address), &length);
    }
    ~Sockets() {
        ::close(receiver);
        ::close(sender);
    }
};

// Access units of the profile's size: an IDR frame with its parameter sets first, then P frames.
class Recording {
  public:
    explicit Recording(const Profile& p) : profile_(p), packetizer_(config()) {}
    // The datagrams of the next batch of frames.
    std::vector<Bytes> next_batch() {
        std::vector<Bytes> out;
        for (int i = 0; i < profile_.frames_per_batch; ++i) {
            ++frame_;
            Bytes unit;
            if (frame_ == 1) {
                unit = {0, 0,    0,    1,    0x67, 0x64, 0x00, 0x28, 0xAC, 0,    0,   0,
                        1, 0x68, 0xEE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88};
            } else {
                unit = {0, 0, 0, 1, 0x41, 0x9A};
            }
            while (unit.size() < static_cast<std::size_t>(profile_.bytes_per_frame)) {
                unit.push_back(
                    static_cast<std::uint8_t>(random_() | 0x01));  // no start codes inside
            }
            auto packets = packetizer_.packetize(frame_, unit, frame_ == 1);
            for (auto& d : packets.datagrams) out.push_back(std::move(d));
        }
        return out;
    }

  private:
    static pelsar::fakehost::PacketizerConfig config() {
        pelsar::fakehost::PacketizerConfig c;
        c.packet_size = kPacketSize;
        c.fec_percentage = 20;
        c.first_sequence = 40000;
        return c;
    }
    Profile profile_;
    pelsar::fakehost::VideoPacketizer packetizer_;
    std::mt19937 random_{7};
    std::uint32_t frame_ = 0;
};

void load(const Sockets& s, const std::vector<Bytes>& datagrams) {
    for (const Bytes& d : datagrams) ::send(s.sender, d.data(), d.size(), 0);
}

void BM_ReceivePath(benchmark::State& state, Profile profile) {
    Sockets sockets;
    Recording recording(profile);
    CountingHooks hooks;
    VideoReceivePath path(hooks);
    ReceivePathConfig rc;
    rc.packet_size = kPacketSize;
    rc.host = sockets.sender_address;
    DepacketizerConfig dc;
    dc.host = {7, 1, 431, -1};
    dc.capabilities = kCapabilityDirectSubmit;
    path.init(rc, dc, {dc.host, kPacketSize});
    long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        load(sockets, recording.next_batch());
        const long target = hooks.units + profile.frames_per_batch;
        state.ResumeTiming();
        while (hooks.units < target) {
            if (path.receive(sockets.receiver, false).status != ReceiveResult::kData) break;
        }
        frames += profile.frames_per_batch;
    }
    path.release_buffers();
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (hooks.units != frames) state.SkipWithError("frames went missing");
}

void BM_BareRecvmmsg(benchmark::State& state, Profile profile) {
    Sockets sockets;
    Recording recording(profile);
    constexpr int kBatch = 32;
    std::vector<std::vector<std::uint8_t>> buffers(kBatch,
                                                   std::vector<std::uint8_t>(kPacketSize + 16));
    long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto batch = recording.next_batch();
        load(sockets, batch);
        state.ResumeTiming();
        std::size_t left = batch.size();
        while (left > 0) {
            mmsghdr messages[kBatch];
            iovec vectors[kBatch];
            for (int i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i].data(), buffers[i].size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(sockets.receiver, messages, kBatch, MSG_WAITFORONE, nullptr);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
            benchmark::DoNotOptimize(messages[0].msg_len);
        }
        frames += profile.frames_per_batch;
    }
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_ReceivePath, 1080p60_20Mbps, k1080p60)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareRecvmmsg, 1080p60_20Mbps, k1080p60)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ReceivePath, 2160p120_150Mbps, k2160p120)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareRecvmmsg, 2160p120_150Mbps, k2160p120)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
