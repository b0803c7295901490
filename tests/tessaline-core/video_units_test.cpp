// The video RTP queue and the depacketizer on their own, fed with packets built here: parity
// rounding, old hosts' multi-FEC bytes, any first sequence number and its wrap, frames lost in
// the queue versus in the network, typed and zero-copy buffers per NAL unit, broken packet
// indices, the consecutive drop limit and the decode-unit queue overflow.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/core_log.h"
#include "core/platform.h"
#include "video/depacketizer.h"
#include "video/video_queue.h"

using namespace tessaline::core;

constexpr auto kKept = VideoQueue::AddResult::Kept;
constexpr auto kRejected = VideoQueue::AddResult::Rejected;

namespace {

constexpr int kPacketSize = 256;
constexpr HostVersion kHost{7, 1, 431,
                            0};  // multi-FEC; 8-byte frame header when its first byte is 1

std::vector<std::string> g_log;

__attribute__((format(printf, 1, 2))) void capture_log(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_log.emplace_back(line);
}

int log_count(const std::string& text) {
    int n = 0;
    for (const auto& l : g_log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

struct Hooks : VideoHooks {
    struct Buffer {
        int type;
        std::vector<std::uint8_t> bytes;
        const char* data;
    };
    struct Unit {
        int frame;
        int type;
        std::vector<Buffer> buffers;
    };
    int idr_requests = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rfi_ranges;
    std::vector<std::uint32_t> received;
    std::vector<std::vector<std::uint8_t>> fec_status;
    bool rfi = false;
    int submit_result = 0;
    std::vector<Unit> units;

    void request_idr_frame() override { ++idr_requests; }
    void request_rfi_range(std::uint32_t first, std::uint32_t last) override {
        rfi_ranges.emplace_back(first, last);
    }
    void report_frame_received(std::uint32_t frame, bool) override { received.push_back(frame); }
    void queue_frame_fec_status(const std::uint8_t message[21]) override {
        fec_status.emplace_back(message, message + 21);
    }
    void track_connection_quality(std::uint32_t) override {}
    bool rfi_usable() override { return rfi; }
    bool hdr_mode_enabled() override { return false; }
    void mark_key_frame_assembled() override {}
    int submit_decode_unit(DecodeUnit* unit) override {
        Unit u{unit->frame_number, unit->frame_type, {}};
        for (const BufferEntry* b = unit->buffer_list; b != nullptr; b = b->next) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(b->data);
            u.buffers.push_back({b->buffer_type, {p, p + b->length}, b->data});
        }
        units.push_back(std::move(u));
        return submit_result;
    }
};

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The host's 8-byte frame header; type 2 is a key frame, 1 an ordinary one, 4 and 5 follow an
// invalidation.
Bytes frame_header(std::uint8_t type) {
    return {1, 0, 0, type, 0, 0, 0, 0};
}
const Bytes kH264Sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const Bytes kH264Pps = {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
const Bytes kH264Idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x00};
const Bytes kH264Slice = {0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
Bytes h264_key() {
    return cat({frame_header(2), kH264Sps, kH264Pps, kH264Idr});
}
Bytes h264_p(std::uint8_t type = 1) {
    return cat({frame_header(type), kH264Slice});
}

struct Packet {
    std::uint16_t seq = 0;
    std::uint32_t frame = 1;
    std::uint8_t flags = kFlagStartOfFrame | kFlagEndOfFrame | kFlagContainsPicData;
    std::uint32_t index = 0;  // stream packet index
    std::uint32_t shard = 0;
    std::uint32_t data_shards = 1;
    std::uint32_t percentage = 0;
    std::uint8_t blocks = 0;  // last block << 6 | block << 4
    Bytes payload;
};

// A buffer shaped as the receive path allocates it; *length receives the datagram length.
std::uint8_t* build(const Packet& p, int* length) {
    std::uint8_t* buffer = allocate_packet(kPacketSize);
    const int h = 12;
    *length = h + kVideoHeaderSize + static_cast<int>(p.payload.size());
    std::memset(buffer, 0, datagram_capacity(kPacketSize));
    buffer[0] = 0x80;
    std::memcpy(buffer + 2, &p.seq, 2);
    const std::uint32_t timestamp = p.frame * 1500;
    std::memcpy(buffer + 4, &timestamp, 4);
    std::uint8_t* vh = buffer + h;
    const auto put_le32 = [](std::uint8_t* at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put_le32(vh, p.index << 8);
    put_le32(vh + 4, p.frame);
    vh[8] = p.flags;
    vh[10] = 0x10;
    vh[11] = p.blocks;
    put_le32(vh + 12, p.data_shards << 22 | p.shard << 12 | p.percentage << 4);
    if (!p.payload.empty()) std::memcpy(vh + kVideoHeaderSize, p.payload.data(), p.payload.size());
    return buffer;
}

struct VideoUnits : ::testing::Test {
    Hooks hooks;
    Depacketizer depacketizer{hooks};
    VideoQueue queue{hooks, depacketizer};
    std::uint32_t next_index = 0;

    void SetUp() override {
        g_log.clear();
        set_log_function(capture_log);
    }
    void TearDown() override { set_log_function(nullptr); }

    void start(HostVersion host = kHost, std::uint32_t format = kVideoFormatH264,
               std::uint32_t capabilities = kCapabilityDirectSubmit) {
        depacketizer.init({host, format, capabilities, 0});
        queue.init({host, kPacketSize});
    }
    // A fresh stream whose frame 1, a key frame, has been decoded.
    void restart_after_key_frame() {
        hooks = Hooks{};
        g_log.clear();
        next_index = 0;
        start();
        feed_frame(1, h264_key());
    }
    // Through the queue; a rejected buffer is the caller's, so it is freed here.
    VideoQueue::AddResult add(const Packet& p) {
        int length = 0;
        std::uint8_t* buffer = build(p, &length);
        const auto result = queue.add(buffer, length, entry_of(buffer, kPacketSize), micros_now());
        if (result == VideoQueue::AddResult::Rejected) std::free(buffer);
        return result;
    }
    // Straight into the depacketizer, as the queue would hand it over.
    void feed(const Packet& p) {
        int length = 0;
        std::uint8_t* buffer = build(p, &length);
        PacketEntry* e = entry_of(buffer, kPacketSize);
        *e = PacketEntry{nullptr,        nullptr, buffer, 1000 + p.frame, p.frame * 16667ull,
                         p.frame * 1500, length,  false};
        depacketizer.depacketize_frame(e, micros_now());
    }
    // A one-packet frame with the next stream packet index.
    void feed_frame(std::uint32_t frame, Bytes payload) {
        Packet p;
        p.frame = frame;
        p.index = next_index++;
        p.payload = std::move(payload);
        feed(p);
    }
    std::vector<int> unit_frames() const {
        std::vector<int> out;
        for (const auto& u : hooks.units) out.push_back(u.frame);
        return out;
    }
};

// ---- RTP queue ----

// The block's last sequence number is lowest + data + parity - 1, parity rounded up.
TEST_F(VideoUnits, ParityShardsRoundUpAndBoundTheBlock) {
    struct Case {
        std::uint32_t data, percentage, parity;
    };
    for (const Case c :
         {Case{10, 20, 2}, Case{7, 20, 2}, Case{3, 50, 2}, Case{4, 0, 0}, Case{20, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.data << " data, " << c.percentage << "%");
        start();
        const std::uint16_t base = 100;
        Packet first{
            base, 1,         kFlagStartOfFrame | kFlagContainsPicData, 0, 0, c.data, c.percentage,
            0,    h264_key()};
        ASSERT_EQ(add(first), kKept);
        Packet beyond = first;
        beyond.shard = c.data + c.parity;
        beyond.seq = static_cast<std::uint16_t>(base + beyond.shard);
        EXPECT_EQ(add(beyond), kRejected);
        if (c.parity > 0) {
            Packet last_parity = first;
            last_parity.shard = c.data + c.parity - 1;
            last_parity.seq = static_cast<std::uint16_t>(base + last_parity.shard);
            EXPECT_EQ(add(last_parity), kKept);
        }
        // Abandoning the block reports it: parity count at bytes 12-13 of the status.
        hooks.fec_status.clear();
        add(Packet{static_cast<std::uint16_t>(base + 40), 2, kFlagStartOfFrame, 0, 0, 2, 0, 0, {}});
        ASSERT_FALSE(hooks.fec_status.empty());
        EXPECT_EQ(hooks.fec_status.front()[12] << 8 | hooks.fec_status.front()[13],
                  static_cast<int>(c.parity));
        queue.clear();
    }
}

// Hosts before 7.1.431 put anything in the multi-FEC bytes; their frames are always one block.
TEST_F(VideoUnits, MultiFecBytesCountOnlyFromHost71431) {
    struct Case {
        HostVersion host;
        bool multi_fec;
    };
    for (const Case c :
         {Case{{7, 1, 430, 0}, false}, Case{{7, 0, 900, 0}, false}, Case{{5, 0, 0, 0}, false},
          Case{{7, 1, 431, 0}, true}, Case{{7, 2, 0, 0}, true}, Case{{8, 0, 0, 0}, true}}) {
        SCOPED_TRACE(testing::Message()
                     << c.host.major << "." << c.host.minor << "." << c.host.patch);
        hooks.units.clear();
        g_log.clear();
        start(c.host);
        EXPECT_EQ(queue.multi_fec(), c.multi_fec);
        // "Block 1 of 4" as the first packet of frame 1.
        Packet p{0,
                 1,
                 kFlagStartOfFrame | kFlagEndOfFrame | kFlagContainsPicData,
                 0,
                 0,
                 1,
                 0,
                 3 << 6 | 1 << 4,
                 {}};
        p.payload = h264_key();
        EXPECT_EQ(add(p), c.multi_fec ? kRejected : kKept);
        EXPECT_EQ(hooks.units.size(), c.multi_fec ? 0u : 1u);
        EXPECT_EQ(log_count("Unrecoverable frame 1: lost FEC blocks 1 to 1"), c.multi_fec ? 1 : 0);
    }
}

// The host starts at any sequence number, and a block may wrap through 65535; packets leave in
// sequence order whatever order they arrive in.
TEST_F(VideoUnits, AnyFirstSequenceNumberAndWrapInsideABlock) {
    struct Case {
        std::uint16_t first;
        std::vector<int> order;  // arrival order of the three shards
    };
    const Bytes middle = {0xA1, 0xA2, 0xA3};
    const Bytes last = {0xB1, 0xB2};
    for (const Case& c : {Case{0, {0, 1, 2}}, Case{40000, {0, 1, 2}}, Case{65534, {0, 1, 2}},
                          Case{65535, {2, 0, 1}}, Case{65533, {1, 2, 0}}}) {
        SCOPED_TRACE(testing::Message() << "first " << c.first);
        hooks.units.clear();
        start();
        const Packet shards[3] = {
            {c.first, 1, kFlagStartOfFrame | kFlagContainsPicData, 0, 0, 3, 0, 0, h264_key()},
            {static_cast<std::uint16_t>(c.first + 1), 1, kFlagContainsPicData, 1, 1, 3, 0, 0,
             middle},
            {static_cast<std::uint16_t>(c.first + 2), 1, kFlagEndOfFrame | kFlagContainsPicData, 2,
             2, 3, 0, 0, last},
        };
        for (const int i : c.order) EXPECT_EQ(add(shards[i]), kKept);
        // The next frame goes on from there.
        EXPECT_EQ(add(Packet{static_cast<std::uint16_t>(c.first + 3), 2,
                             kFlagStartOfFrame | kFlagEndOfFrame | kFlagContainsPicData, 3, 0, 1, 0,
                             0, h264_p()}),
                  kKept);
        ASSERT_EQ(unit_frames(), (std::vector<int>{1, 2}));
        const auto& b = hooks.units[0].buffers;
        ASSERT_EQ(b.size(), 5u);
        EXPECT_EQ(b[2].bytes, kH264Idr);
        EXPECT_EQ(b[3].bytes, middle);
        EXPECT_EQ(b[4].bytes, last);
        queue.clear();
    }
}

// A complete single-block frame needs no codec; its late parity is stale.
TEST_F(VideoUnits, LateParityOfACompleteFrameIsRejected) {
    start();
    Packet p{7, 1, kFlagStartOfFrame | kFlagContainsPicData, 0, 0, 2, 50, 0, h264_key()};
    ASSERT_EQ(add(p), kKept);
    ASSERT_EQ(add(Packet{8, 1, kFlagEndOfFrame | kFlagContainsPicData, 1, 1, 2, 50, 0, {0xC1}}),
              kKept);
    EXPECT_EQ(unit_frames(), std::vector<int>{1});
    EXPECT_EQ(add(Packet{9, 1, 0, 2, 2, 2, 50, 0, {0xEE}}), kRejected);
    EXPECT_TRUE(hooks.fec_status.empty());
}

// Frames the queue never saw are reported once by the queue, as one invalidation; the
// depacketizer then must not count them again as lost in the network.
TEST_F(VideoUnits, FramesSkippedBeforeTheQueueAreReportedOnce) {
    hooks.rfi = true;
    start();
    ASSERT_EQ(add(Packet{0, 1, kFlagStartOfFrame | kFlagEndOfFrame | kFlagContainsPicData, 0, 0, 1,
                         0, 0, h264_key()}),
              kKept);
    ASSERT_EQ(unit_frames(), std::vector<int>{1});
    // Frames 2 to 4 never arrive; 5 is the host's first frame after the invalidation.
    ASSERT_EQ(add(Packet{1, 5, kFlagStartOfFrame | kFlagEndOfFrame | kFlagContainsPicData, 1, 0, 1,
                         0, 0, h264_p(4)}),
              kKept);
    EXPECT_EQ(hooks.rfi_ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 4}}));
    EXPECT_EQ(log_count("Sending RFI request for unrecoverable frame 4"), 1);
    EXPECT_EQ(log_count("Network dropped"), 0);
    EXPECT_EQ(log_count("Next post-invalidation frame is: 5 (I-frame)"), 1);
    EXPECT_EQ(unit_frames(), (std::vector<int>{1, 5}));
    EXPECT_EQ(hooks.idr_requests, 0);
}

// ---- Depacketizer ----

// Parameter sets are copied out of the packet, the picture stays in it; a P frame's PPS is dropped.
TEST_F(VideoUnits, BuffersAreTypedPerNalAndOnlyParameterSetsCopied) {
    const Bytes aud264 = {0, 0, 0, 1, 0x09, 0xF0};
    const Bytes sei264 = {0, 0, 0, 1, 0x06, 0x05, 0x01};
    const Bytes aud265 = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    const Bytes vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C};
    const Bytes sps265 = {0, 0, 0, 1, 0x42, 0x01, 0x01};
    const Bytes pps265 = {0, 0, 0, 1, 0x44, 0x01, 0xC1};
    const Bytes radl = {0, 0, 1, 0x26, 0x01, 0xAF, 0x09};  // IDR_W_RADL
    struct Nal {
        int type;
        Bytes bytes;
        bool copied;
    };
    struct Case {
        const char* name;
        std::uint32_t format;
        Bytes payload;
        int frame_type;
        std::vector<Nal> buffers;
    };
    const Case cases[] = {
        {"h264 key",
         kVideoFormatH264,
         cat({frame_header(2), aud264, sei264, kH264Sps, kH264Pps, kH264Idr}),
         kFrameIdr,
         {{kBufferSps, kH264Sps, true},
          {kBufferPps, kH264Pps, true},
          {kBufferPicData, kH264Idr, false}}},
        {"hevc key",
         kVideoFormatH265,
         cat({frame_header(2), aud265, vps, sps265, pps265, radl}),
         kFrameIdr,
         {{kBufferVps, vps, true},
          {kBufferSps, sps265, true},
          {kBufferPps, pps265, true},
          {kBufferPicData, radl, false}}},
        {"h264 p",
         kVideoFormatH264,
         cat({frame_header(1), aud264, kH264Pps, kH264Slice}),
         kFramePredicted,
         {{kBufferPicData, kH264Slice, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hooks.units.clear();
        next_index = 0;
        start(kHost, c.format);
        // A key frame first, so the P frame may pass.
        feed_frame(1, c.format == kVideoFormatH265
                          ? cat({frame_header(2), vps, sps265, pps265, radl})
                          : h264_key());
        Packet p;
        p.frame = 2;
        p.index = next_index++;
        p.payload = c.payload;
        int length = 0;
        std::uint8_t* buffer = build(p, &length);
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
        PacketEntry* e = entry_of(buffer, kPacketSize);
        *e = PacketEntry{nullptr, nullptr, buffer, 1, 1, 1, length, false};
        depacketizer.depacketize_frame(e, micros_now());
        ASSERT_EQ(unit_frames(), (std::vector<int>{1, 2}));
        const Hooks::Unit& u = hooks.units[1];
        EXPECT_EQ(u.type, c.frame_type);
        ASSERT_EQ(u.buffers.size(), c.buffers.size());
        for (std::size_t i = 0; i < c.buffers.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(u.buffers[i].type, c.buffers[i].type);
            EXPECT_EQ(u.buffers[i].bytes, c.buffers[i].bytes);
            const auto at = reinterpret_cast<std::uintptr_t>(u.buffers[i].data);
            const bool inside = at >= begin && at < begin + static_cast<std::uintptr_t>(length);
            EXPECT_EQ(inside, !c.buffers[i].copied);
        }
    }
}

TEST_F(VideoUnits, NetworkDropsAreCountedAndAskForAKeyFrameOnce) {
    struct Case {
        std::uint32_t next;  // the frame after key frame 1
        const char* line;
    };
    for (const Case c : {Case{2, nullptr}, Case{3, "Network dropped 1 frame (frame 2)"},
                         Case{4, "Network dropped 2 frames (frames 2 to 3)"}}) {
        SCOPED_TRACE(c.next);
        restart_after_key_frame();
        feed_frame(c.next, h264_p());
        feed_frame(c.next + 1, h264_p());
        if (c.line == nullptr) {
            EXPECT_EQ(log_count("Network dropped"), 0);
            EXPECT_EQ(unit_frames(), (std::vector<int>{1, 2, 3}));
            EXPECT_EQ(hooks.idr_requests, 0);
        } else {
            EXPECT_EQ(log_count(c.line), 1);
            EXPECT_EQ(log_count("Network dropped"), 1);
            EXPECT_EQ(unit_frames(), std::vector<int>{1});
            EXPECT_EQ(log_count("Waiting for IDR frame"), 2);
            EXPECT_EQ(hooks.idr_requests, 1);  // at the first frame after the loss only
        }
    }
}

// A packet index behind the expected one, or ahead of it in mid-frame, breaks the frame.
TEST_F(VideoUnits, BrokenPacketIndexDropsTheFrame) {
    struct Case {
        const char* name;
        std::uint32_t second_index;  // expected: 2
        std::uint8_t second_flags;
    };
    for (const Case c : {Case{"ahead mid-frame", 3, kFlagContainsPicData | kFlagEndOfFrame},
                         Case{"behind", 1, kFlagContainsPicData | kFlagEndOfFrame},
                         Case{"behind at a frame start", 0,
                              kFlagStartOfFrame | kFlagContainsPicData | kFlagEndOfFrame}}) {
        SCOPED_TRACE(c.name);
        restart_after_key_frame();
        feed(Packet{0, 2, kFlagStartOfFrame | kFlagContainsPicData, 1, 0, 1, 0, 0, h264_p()});
        feed(Packet{0, 2, c.second_flags, c.second_index, 0, 1, 0, 0, {0xD0, 0xD1}});
        EXPECT_EQ(log_count("Depacketizer detected corrupt frame: 2"), 1);
        EXPECT_EQ(unit_frames(), std::vector<int>{1});
        EXPECT_EQ(hooks.idr_requests, 1);  // invalidation unusable
        // The next frame starts cleanly but only a key frame may pass now.
        next_index = 4;
        feed_frame(3, h264_p());
        feed_frame(4, h264_key());
        EXPECT_EQ(unit_frames(), (std::vector<int>{1, 4}));
    }
}

// The 120th drop in a row asks for a key frame, even while an invalidation is awaited.
TEST_F(VideoUnits, ConsecutiveDropLimitAsksForAKeyFrame) {
    hooks.rfi = true;
    start();
    feed_frame(1, h264_key());
    depacketizer.report_frame_loss(2, false);  // drop 1; invalidation awaited
    ASSERT_TRUE(depacketizer.waiting_for_rfi());
    for (std::uint32_t frame = 3; frame <= 120; ++frame)
        feed_frame(frame, h264_p());  // drops 2 to 119
    EXPECT_EQ(hooks.idr_requests, 0);
    EXPECT_FALSE(depacketizer.waiting_for_idr());
    feed_frame(121, h264_p());  // drop 120
    EXPECT_EQ(hooks.idr_requests, 1);
    EXPECT_EQ(log_count("Reached consecutive drop limit"), 1);
    EXPECT_TRUE(depacketizer.waiting_for_idr());
    EXPECT_EQ(unit_frames(), std::vector<int>{1});
    // The count starts over: no second request for the next drops.
    for (std::uint32_t frame = 122; frame <= 130; ++frame) feed_frame(frame, h264_p());
    EXPECT_EQ(hooks.idr_requests, 1);
}

// A 16th unit while 15 wait for the decoder: all of them go, one key-frame request.
TEST_F(VideoUnits, SixteenthUnitOverflowsTheDecodeQueue) {
    start(kHost, kVideoFormatH264, 0);
    feed_frame(1, h264_key());
    for (std::uint32_t frame = 2; frame <= 15; ++frame) feed_frame(frame, h264_p());
    ASSERT_EQ(depacketizer.queued_units(), 15);
    EXPECT_EQ(hooks.idr_requests, 0);
    feed_frame(16, h264_p());
    EXPECT_EQ(log_count("Video decode unit queue overflow"), 1);
    EXPECT_EQ(depacketizer.queued_units(), 0);
    EXPECT_EQ(hooks.idr_requests, 1);
    EXPECT_EQ(hooks.received.size(), 15u);
    EXPECT_TRUE(depacketizer.waiting_for_idr());
    feed_frame(17, h264_p());
    EXPECT_EQ(log_count("Waiting for IDR frame"), 1);
    feed_frame(18, h264_key());
    DecodeUnit* unit = nullptr;
    ASSERT_TRUE(depacketizer.next_unit(&unit));
    EXPECT_EQ(unit->frame_number, 18);
    EXPECT_EQ(unit->frame_type, kFrameIdr);
    depacketizer.complete_unit(unit, 0);
}

// The decoder asking for a key frame: only the next key frame passes, ordinary frames are dropped.
TEST_F(VideoUnits, DecoderKeyFrameRequestHoldsBackOrdinaryFrames) {
    start();
    hooks.submit_result = -1;
    feed_frame(1, h264_key());
    EXPECT_EQ(log_count("Requesting IDR frame on behalf of DR"), 1);
    EXPECT_EQ(hooks.idr_requests, 1);
    hooks.submit_result = 0;
    feed_frame(2, h264_p());
    feed_frame(3, h264_p());
    EXPECT_EQ(log_count("Waiting for IDR frame"), 2);
    feed_frame(4, h264_key());
    feed_frame(5, h264_p());
    EXPECT_EQ(unit_frames(), (std::vector<int>{1, 4, 5}));
    EXPECT_EQ(hooks.idr_requests, 1);
}

// Formats without NAL units trust the host's last payload length only within the packet.
TEST_F(VideoUnits, LastPayloadLengthIsCheckedBeforeCutting) {
    const Bytes picture = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
    struct Case {
        std::uint16_t last_length;  // counts the 8 header bytes
        const char* fault;
        std::size_t kept;
    };
    for (const Case c :
         {Case{13, nullptr, 5}, Case{11, nullptr, 3},
          Case{8, "Invalid last payload length for header on frame 1: 8 <= 8", 0},
          Case{14, "Invalid last payload length for packet size on frame 1: 6 > 5", 0}}) {
        SCOPED_TRACE(c.last_length);
        hooks = Hooks{};
        g_log.clear();
        next_index = 0;
        start(kHost, kVideoFormatAv1Main8);
        Bytes header = frame_header(2);
        header[4] = static_cast<std::uint8_t>(c.last_length);
        feed_frame(1, cat({header, picture}));
        if (c.fault != nullptr) {
            EXPECT_EQ(log_count(c.fault), 1);
            EXPECT_TRUE(hooks.units.empty());
            EXPECT_EQ(hooks.idr_requests, 1);
            continue;
        }
        ASSERT_EQ(hooks.units.size(), 1u);
        EXPECT_EQ(hooks.units[0].type, kFrameIdr);
        ASSERT_EQ(hooks.units[0].buffers.size(), 1u);
        EXPECT_EQ(hooks.units[0].buffers[0].bytes,
                  Bytes(picture.begin(), picture.begin() + static_cast<long>(c.kept)));
    }
}

}  // namespace
