/*
 * Drives the audio queue with the calls a receive loop makes: each packet goes into add(), whose
 * answer says whether to play it at once, pull packets with next(), or do nothing. Blocks are four
 * data packets and two parity shards computed by ISA-L, so rebuilt packets can be compared byte
 * for byte with the lost ones. Time and log output are globals that the queue reaches through
 * function pointers and SetUp() resets. A test opens a queue, usually sends one packet to
 * synchronise it, and checks the answers, the log or the packets that came out.
 */
#include "tessaline/audio_queue/audio_fec_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "isal_anchor.h"

namespace tessaline::audio {
namespace {

// Coefficients for four data and two parity shards. Repair gives back the right bytes only if the
// queue works with the same ones.
constexpr std::uint8_t kHostMatrix[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::uint32_t kDuration = 5;
constexpr int kPayload = 60;

std::uint64_t fake_now = 0;
std::vector<std::string> log_lines;

std::uint64_t fake_clock() {
    return fake_now;
}

void capture_log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    log_lines.emplace_back(line);
}

bool logged(const std::string& text) {
    return std::any_of(log_lines.begin(), log_lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

using Packet = std::vector<std::uint8_t>;

Packet truncated(Packet p, std::size_t length) {
    p.resize(length);
    return p;
}

// Sequence 102 gives 1000 + 102 x 5 = 1510. The value drops back when the sequence number wraps,
// but never inside a block: the bases used here are multiples of 4, and so is 65536.
std::uint32_t timestamp_of(std::uint16_t seq) {
    return 1000u + seq * kDuration;
}

// A data packet as the receive loop hands it over: RTP header already in host order.
Packet data_packet(std::uint16_t seq, const std::vector<std::uint8_t>& payload) {
    Packet p(kRtpHeaderSize);
    p[0] = 0x80;
    p[1] = kAudioDataPayloadType;
    const std::uint32_t ts = timestamp_of(seq);
    std::memcpy(&p[2], &seq, 2);
    std::memcpy(&p[4], &ts, 4);
    std::memcpy(&p[8], &kSsrc, 4);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// A FEC packet: its own fields stay big-endian.
Packet fec_packet(int index, std::uint16_t base, const std::vector<std::uint8_t>& parity) {
    // Bytes 2 to 11 stay zero, so the block can be known only from the fields behind the RTP
    // header. Base 100 gives 00 64 at byte 14, and its timestamp 1500 gives 00 00 05 DC at byte
    // 16.
    Packet p(kFecHeaderSize);
    p[0] = 0x80;
    p[1] = kAudioFecPayloadType;
    p[12] = static_cast<std::uint8_t>(index);
    p[13] = kAudioDataPayloadType;
    p[14] = static_cast<std::uint8_t>(base >> 8);
    p[15] = static_cast<std::uint8_t>(base);
    const std::uint32_t ts = timestamp_of(base);
    for (int i = 0; i < 4; ++i) {
        p[16 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
        p[20 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
    }
    p.insert(p.end(), parity.begin(), parity.end());
    return p;
}

// The host's side of one block: four payloads and their two parity shards, made by ISA-L with
// the host's coefficients.
struct HostBlock {
    // The initializers size all six buffers before the body runs, since encode() gets bare
    // pointers: the first four are its input and the last two its output.
    HostBlock(std::uint16_t block_base, std::mt19937& rng, int size = kPayload)
        : base(block_base),
          payload(4, std::vector<std::uint8_t>(size)),
          parity(2, std::vector<std::uint8_t>(size)) {
        for (auto& p : payload) {
            for (auto& b : p) b = static_cast<std::uint8_t>(rng());
        }
        std::uint8_t* shards[6] = {payload[0].data(), payload[1].data(), payload[2].data(),
                                   payload[3].data(), parity[0].data(),  parity[1].data()};
        pelsar::testing::IsalCode(4, 2, kHostMatrix).encode(shards, size);
    }
    Packet data(int i) const {
        return data_packet(static_cast<std::uint16_t>(base + i), payload[i]);
    }
    Packet fec(int i) const { return fec_packet(i, base, parity[i]); }
    Packet shard(int i) const { return i < 4 ? data(i) : fec(i - 4); }

    std::uint16_t base;
    std::vector<std::vector<std::uint8_t>> payload;
    std::vector<std::vector<std::uint8_t>> parity;
};

// What reached the decoder: a packet (RTP header + payload) or a lost marker (empty).
using Output = std::vector<Packet>;

class AudioQueueTest : public ::testing::Test {
  protected:
    // Also called by hand in the loops over cases. It leaves out_ and queue_ as they are, so
    // open() must follow, and those tests judge by answers and log lines, not by out_.
    void SetUp() override {
        fake_now = 1'000'000;
        log_lines.clear();
    }
    void open(std::int32_t major = 7, std::int32_t minor = 1, std::int32_t patch = 431) {
        AudioQueueConfig config;
        config.host_major = major;
        config.host_minor = minor;
        config.host_patch = patch;
        config.packet_duration_ms = kDuration;
        config.micros_now = fake_clock;
        config.log = capture_log;
        queue_ = std::make_unique<AudioFecQueue>(config);
    }
    // The first packet only synchronises the queue: packets from `first_seq` on are played.
    void prime(std::uint16_t first_seq) {
        // The packet before first_seq gets Keep and does not reach out_, so the expected outputs
        // begin at first_seq.
        ASSERT_EQ(add(data_packet(static_cast<std::uint16_t>(first_seq - 1),
                                  std::vector<std::uint8_t>(kPayload))),
                  AddResult::Keep);
    }
    // Feeds one packet the way the receive loop does and collects what reaches the decoder.
    AddResult add(const Packet& packet) {
        const AddResult result = queue_->add(packet.data(), static_cast<int>(packet.size()));
        // With Deliver the caller plays the packet it already holds; with Ready the packets must
        // be pulled out of the queue, the one just added among them if it is due.
        if (result == AddResult::Deliver) out_.push_back(packet);
        if (result == AddResult::Ready) drain();
        return result;
    }
    void drain() {
        constexpr std::size_t kHeadroom = 16;
        for (;;) {
            // Starts at -1 so that the check below fails if next() returns a packet without
            // setting it. Length 0 is a lost marker and becomes an empty Packet.
            int length = -1;
            QueuedPacket p = queue_->next(kHeadroom, length);
            if (!p) break;
            ASSERT_GE(length, 0);
            out_.emplace_back(p.get() + kHeadroom, p.get() + kHeadroom + length);
        }
    }

    std::unique_ptr<AudioFecQueue> queue_;
    Output out_;
    std::mt19937 rng_{42};
};

TEST_F(AudioQueueTest, InOrderPacketsAreDeliveredAtOnceAndTheBlockRetires) {
    open();
    prime(100);
    HostBlock block(100, rng_);
    // Complete and in order, the block needs no parity: the fourth packet retires it and the
    // oldest base moves to 104.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(add(block.data(i)), AddResult::Deliver) << i;
    // The block is gone: 101 is now older than the oldest base 104.
    EXPECT_EQ(add(block.data(1)), AddResult::Keep);
    EXPECT_TRUE(logged("Leaving fast audio recovery mode after OOS audio data (101 < 104)"));
    EXPECT_EQ(out_.size(), 4u);
}

TEST_F(AudioQueueTest, OneLostPacketIsRebuiltWithItsHeader) {
    open();
    prime(100);
    HostBlock block(100, rng_);
    EXPECT_EQ(add(block.data(0)), AddResult::Deliver);
    EXPECT_EQ(add(block.data(1)), AddResult::Deliver);
    // 103 has to wait because 102 is missing. Parity 0 is then the fourth shard, enough to rebuild
    // 102, and both come out in order.
    EXPECT_EQ(add(block.data(3)), AddResult::Keep);
    EXPECT_EQ(add(block.fec(0)), AddResult::Ready);
    ASSERT_EQ(out_.size(), 4u);
    EXPECT_EQ(out_[2], block.data(2));  // header 0x80, type 97, seq 102, base + 2 x 5 ms, SSRC
    EXPECT_EQ(out_[3], block.data(3));
    int length = -1;
    EXPECT_FALSE(queue_->next(0, length));
}

TEST_F(AudioQueueTest, TwoLostPacketsAreRebuiltFromBothParityShards) {
    open();
    prime(100);
    HostBlock block(100, rng_);
    // Parity 1, data 1, data 3, parity 0: the fourth shard allows data 0 and data 2 to be rebuilt
    // together, which takes both parity shards.
    for (int shard : {5, 1, 3, 4}) add(block.shard(shard));
    EXPECT_EQ(out_, (Output{block.data(0), block.data(1), block.data(2), block.data(3)}));
}

TEST_F(AudioQueueTest, FastRecoveryGivesAnUnrepairableBlockUpAtOnce) {
    open();
    prime(100);
    HostBlock first(100, rng_), second(104, rng_);
    EXPECT_EQ(add(first.data(0)), AddResult::Deliver);
    EXPECT_EQ(add(first.data(3)), AddResult::Keep);
    // In fast recovery the first packet of block 104 is enough to give up block 100, which has 2
    // of 4 shards. 101 and 102 come out as lost markers, and 103 is still played.
    EXPECT_EQ(add(second.data(0)), AddResult::Ready);
    EXPECT_TRUE(
        logged("Unable to recover audio data block 100 to 103 (2+0=2 received < 4 needed)"));
    EXPECT_EQ(out_, (Output{first.data(0), {}, {}, first.data(3), second.data(0)}));
}

TEST_F(AudioQueueTest, OutsideFastRecoveryABlockIsGivenUpAfterTheWait) {
    open();
    prime(100);
    HostBlock first(100, rng_), second(104, rng_);
    for (int i = 0; i < 4; ++i) add(first.data(i));
    add(first.data(2));  // late: leaves fast recovery mode
    ASSERT_TRUE(logged("Leaving fast audio recovery mode"));
    HostBlock third(108, rng_);
    add(second.data(0));
    add(second.data(3));
    const std::uint64_t start = fake_now;  // block 104 was first seen now
    fake_now = start + 10'020;             // 10 000 us + 4 us per millisecond of packet duration
    // Exactly at the limit the block is still held; one microsecond later it is given up. The
    // first packet of block 108 is kept meanwhile and comes out behind block 104.
    EXPECT_EQ(add(third.data(0)), AddResult::Keep);
    fake_now = start + 10'021;
    EXPECT_EQ(add(third.data(1)), AddResult::Ready);
    EXPECT_EQ(out_, (Output{first.data(0),
                            first.data(1),
                            first.data(2),
                            first.data(3),
                            second.data(0),
                            {},
                            {},
                            second.data(3),
                            third.data(0),
                            third.data(1)}));
}

TEST_F(AudioQueueTest, MalformedPacketsAreIgnoredAndIncompatibleOnesSwitchFecOff) {
    struct Case {
        const char* name;
        Packet packet;
        const char* line;
        bool disables;
    };
    std::mt19937 rng(1);
    HostBlock block(100, rng);
    Packet three_shards = block.fec(1);
    three_shards[12] = 2;
    Packet odd_base = block.fec(0);
    // The high byte is 0, so this makes the base 101 where the block starts at 100.
    odd_base[15] = 101;
    Packet other_type = block.data(1);
    other_type[1] = 96;
    const Case cases[] = {
        {"short FEC", truncated(block.fec(0), 20), "RTP audio FEC packet too small: 20", false},
        {"shard 2", three_shards, "Too many audio FEC shards: 2", false},
        {"odd base", odd_base, "Invalid FEC block base sequence number (got 101, expected 100)",
         true},
        {"size mismatch", fec_packet(0, 100, std::vector<std::uint8_t>(kPayload - 10)),
         "Audio block size mismatch (got 50, expected 60)", true},
        {"payload type", other_type, "Invalid RTP audio payload type: 96", false},
        {"short data", truncated(block.data(1), 8), "RTP audio data packet too small: 8", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty log and a new queue for each case, or a message or a switched-off FEC would
        // carry over from the case before.
        SetUp();
        open();
        prime(100);
        ASSERT_EQ(add(block.data(0)), AddResult::Deliver);
        EXPECT_EQ(add(c.packet), AddResult::Keep);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(queue_->fec_disabled(), c.disables);
        EXPECT_EQ(logged("Audio FEC has been disabled due to an incompatibility with your host's "
                         "old software!"),
                  c.disables);
        // With FEC off every data packet passes as it comes, in whatever order.
        EXPECT_EQ(add(block.data(3)), c.disables ? AddResult::Deliver : AddResult::Keep);
    }
}

TEST_F(AudioQueueTest, DuplicatesAreDeliveredOnce) {
    open();
    prime(100);
    HostBlock block(100, rng_);
    add(block.data(1));
    EXPECT_EQ(add(block.data(1)), AddResult::Keep);
    add(block.fec(0));
    EXPECT_EQ(add(block.fec(0)), AddResult::Keep);
    add(block.data(0));
    // The fourth different shard, so data 3 can be rebuilt before its own copy arrives. Whichever
    // of the two is used, it must come out once.
    add(block.data(2));
    add(block.data(3));
    EXPECT_EQ(out_, (Output{block.data(0), block.data(1), block.data(2), block.data(3)}));
}

TEST_F(AudioQueueTest, FecIsOffBelowHost7_1_415) {
    struct Case {
        std::int32_t major, minor, patch;
        bool fec;
    };
    // The version counts as a whole, major first: 7.2.0 has FEC in spite of its patch 0, while
    // 6.9.999 and 7.0.500 have none in spite of theirs. 414 and 415 are the two sides of the
    // limit.
    const Case cases[] = {{7, 1, 414, false}, {7, 1, 415, true}, {7, 2, 0, true},
                          {6, 9, 999, false}, {8, 0, 0, true},   {7, 0, 500, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.patch);
        SetUp();
        open(c.major, c.minor, c.patch);
        EXPECT_EQ(queue_->fec_disabled(), !c.fec);
        // This text ends in a full stop and the one for a switch-off in a running stream in an
        // exclamation mark, so neither check can match the other's message.
        EXPECT_EQ(logged("Audio FEC has been disabled due to an incompatibility with your host's "
                         "old software."),
                  !c.fec);
        EXPECT_EQ(logged("Audio quality may suffer on unreliable network connections due to lack "
                         "of FEC!"),
                  !c.fec);
        HostBlock block(100, rng_);
        // Without FEC nothing is held back, not even the first packet; FEC packets are dropped.
        EXPECT_EQ(add(block.data(2)), c.fec ? AddResult::Keep : AddResult::Deliver);
        EXPECT_EQ(add(block.fec(0)), AddResult::Keep);
    }
}

TEST_F(AudioQueueTest, FastRecoveryReturnsAfterTheOldestBaseMovesHalfTheSequenceSpace) {
    open();
    prime(0x1000);
    const std::vector<std::uint8_t> payload(kPayload);
    std::uint16_t seq = 0x1000;
    for (int i = 0; i < 8; ++i) add(data_packet(seq++, payload));
    // 0x1001 lies in a block already retired, so it ends fast recovery. The oldest base is 0x1008
    // by then.
    add(data_packet(0x1001, payload));  // stale
    ASSERT_TRUE(logged("Leaving fast audio recovery mode"));
    while (!logged("Entering fast audio recovery mode after sequenced audio data")) {
        ASSERT_EQ(add(data_packet(seq, payload)), AddResult::Deliver) << seq;
        ++seq;
        // Keeps the loop finite. The limit is 36,880, below 65,536, so seq cannot wrap before
        // reaching it.
        ASSERT_LT(seq, 0x1000 + 32768 + 16) << "never re-entered";
    }
    // seq is one past the last packet sent, so the difference is that packet's distance from
    // 0x1000.
    EXPECT_GE(static_cast<std::uint16_t>(seq - 0x1001), 32768);
}

// A long stream with packets reordered inside each block, 10 % random loss, some whole blocks
// lost and some duplicates, across the 16-bit wrap: the decoder sees every packet in order,
// rebuilt wherever four of six shards came, and lost markers only for blocks that could not be
// rebuilt.
TEST_F(AudioQueueTest, RandomLossAndReorderingReachTheDecoderInOrder) {
    open();
    // 65,136 is a multiple of 4 and leaves 100 blocks before the wrap, so the block with b = 100
    // has base 0.
    constexpr std::uint16_t kFirst = 65536 - 400;
    prime(kFirst);
    std::bernoulli_distribution lose(0.10), lose_block(0.02), duplicate(0.05);
    Output expected;
    int rebuilt_blocks = 0, given_up_blocks = 0;
    // Two complete blocks at the end push out what still waits of the lossy ones. Their own
    // packets do not go into expected.
    constexpr int kBlocks = 300, kTrailing = 2;
    for (int b = 0; b < kBlocks + kTrailing; ++b) {
        const bool trailing = b >= kBlocks;
        HostBlock block(static_cast<std::uint16_t>(kFirst + 4 * b), rng_);
        std::vector<int> order = {0, 1, 2, 3, 4, 5};
        std::shuffle(order.begin(), order.end(), rng_);
        const bool whole = !trailing && lose_block(rng_);
        std::vector<bool> got(6, false);
        for (int shard : order) {
            if (!trailing && (whole || lose(rng_))) continue;
            got[shard] = true;
            add(block.shard(shard));
            if (duplicate(rng_)) add(block.shard(shard));
            // 5 x 1000 x 4 / 6 = 3,333 us, so six shards take about the 20 ms that a block plays.
            // Lost shards skip this step, so time moves only with packets that arrive.
            fake_now += kDuration * 1000 * 4 / 6;
        }
        if (trailing) continue;
        const int received = static_cast<int>(std::count(got.begin(), got.end(), true));
        if (received == 0) continue;  // nothing of it ever arrived: skipped without markers
        const bool repairable = received >= 4;
        // A block whose four data packets all came needs no repair, even if parity was lost, so it
        // is not counted.
        if (repairable && std::count(got.begin(), got.begin() + 4, false) > 0) ++rebuilt_blocks;
        if (!repairable) ++given_up_blocks;
        // A repairable block must give all four packets just as the host made them; any other
        // gives those that came and an empty marker for each missing one.
        for (int i = 0; i < 4; ++i)
            expected.push_back(repairable || got[i] ? block.data(i) : Packet{});
    }
    // The seed is fixed, but the standard leaves the distributions' algorithms to the library, so
    // the run has to show that enough blocks were repaired and given up.
    ASSERT_GT(rebuilt_blocks, 20);
    ASSERT_GT(given_up_blocks, 1);
    ASSERT_GE(out_.size(), expected.size());
    out_.resize(expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(out_[i], expected[i]) << "packet " << i;
    }
}

}  // namespace
}  // namespace tessaline::audio
