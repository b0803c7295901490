// Whole video sessions against the fake host: real H.264 and HEVC through the RTP queue, FEC
// repair and the depacketizer into an FFmpeg decoder, compared picture by picture with the
// decode of what the host encoded; loss beyond repair and its recovery; the two watchdogs; the
// decoder's key-frame request; datagrams from strangers.
#include <gtest/gtest.h>
#include <random>

#include "core/connection.h"
#include "engine_doubles.h"
#include "fake_host.h"
#include "video/video_stream.h"
#include "video_decoding.h"

using namespace tessaline;
using pelsar::fakehost::FakeHost;
using pelsar::fakehost::FakeHostConfig;
using pelsar::fakehost::VideoCodec;

namespace {

constexpr auto kStreamLimit = std::chrono::seconds(300);  // a failure detector only

// Runs a fake host and a real client connection in one process. A test adjusts host_config(),
// calls start(), waits on the host or the record, then compares. journal is declared before
// callbacks because the initializer of callbacks uses it.
struct VideoSession : ::testing::Test {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>(journal);
    std::shared_ptr<DecodeRecord> record = std::make_shared<DecodeRecord>();
    std::unique_ptr<FakeHost> host;
    std::optional<StreamConnection> connection;
    std::uint16_t first_sequence = 0;

    FakeHostConfig host_config(const char* version, VideoCodec codec) {
        FakeHostConfig hc;
        hc.app_version = version;
        hc.video_port = 0;
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x30 + i);
        hc.input_key_id = 7;
        hc.encryption_supported = 0x07;
        hc.encryption_requested = 0x02;
        hc.video.enabled = true;
        hc.video.codec = codec;
        hc.video.send_fps = 120;
        // The credit for further frames comes back through record->taken, which start() points at
        // allow_frames(1).
        hc.video.paced_window = 4;  // the host waits for the decoder's pictures
        std::random_device random;
        // A new first sequence number for each session, so that over many runs streams start
        // anywhere in the 16-bit range, close to the wrap too. VideoStreams prints the number and
        // seeds its losses with it, which identifies a failing run.
        first_sequence = static_cast<std::uint16_t>(random());
        hc.video.first_sequence = first_sequence;
        return hc;
    }

    // Returns void because the ASSERT macros leave with a bare return. On failure connection stays
    // empty.
    void start(FakeHostConfig hc, std::unique_ptr<FfmpegVideoDecoder> decoder,
               int packet_size = 1392) {
        auto started = FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        {
            std::lock_guard lock(record->mutex);
            // Set before the connection starts, so that the first picture already counts. The
            // lambda holds a bare host pointer, which is why TearDown() clears it before the host
            // goes.
            record->taken = [h = host.get()] { h->video().allow_frames(1); };
        }
        core::HostVersion v;
        core::parse_app_version(hc.app_version.c_str(), v);
        ServerInformation server;
        server.address = host->address();
        server.server_version = {
            v.major, v.minor, v.patch, v.fourth,
            v.fourth < 0 ? ServerType::Sunshine : ServerType::NvidiaGameStream};
        server.rtsp_session_url = host->session_url();
        server.server_codec_mode_support = 0x101;
        server.remote_input_key = hc.input_key;
        server.remote_input_key_id = hc.input_key_id;
        StreamConfiguration config;
        config.width = 320;
        config.height = 240;
        config.fps = 60;
        config.bitrate_kbps = 2000;
        config.packet_size = packet_size;
        config.supported_video_formats = hc.video.codec == VideoCodec::Hevc ? 0x101 : 0x1;
        config.refresh_rate_x100 = 6000;
        auto result = start_stream_connection(get_stream_instance(), server, config, callbacks,
                                              callbacks, std::move(decoder),
                                              std::make_unique<RecordingRenderer>(journal));
        ASSERT_TRUE(result) << result.error().debug() << "\n" << log_text();
        connection.emplace(std::move(*result));
    }
    void TearDown() override {
        // The order matters: the connection ends first, while the host it talks to still exists;
        // then the callback with the host pointer is cleared; only then is the host destroyed.
        connection.reset();
        core::retire_termination_thread();
        {
            std::lock_guard lock(record->mutex);
            record->taken = nullptr;
        }
        host.reset();
    }
    std::string log_text() {
        std::lock_guard lock(journal->mutex);
        std::string text;
        for (const auto& l : journal->log) text += l + "\n";
        return text;
    }
    std::string missing_pictures(int frames) {
        std::string text = "missing pictures:";
        // Frame numbers start at 1. has_picture() takes the lock for each number, so the caller
        // must not hold it.
        for (int f = 1; f <= frames; ++f) {
            if (!record->has_picture(f)) text += " " + std::to_string(f);
        }
        return text;
    }
    bool logged(const std::string& line) { return journal->log_index(line) >= 0; }
    std::vector<std::string> logged_starting(const std::string& prefix) {
        std::lock_guard lock(journal->mutex);
        std::vector<std::string> out;
        for (const auto& l : journal->log) {
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        }
        return out;
    }

    // Reference: the host's access units through a decoder of their own.
    std::map<std::int32_t, std::uint64_t> reference(bool hevc) {
        // A single decoder goes through all the sent frames in order, since predicted pictures
        // need the ones before them. Frames that the client lost are decoded here too, so the
        // reference is that of an undisturbed stream.
        PictureDecoder decoder(hevc);
        std::map<std::int32_t, std::uint64_t> out;
        for (const auto& f : host->video().sent_frames()) {
            const auto pictures = decoder.decode(f.access_unit, static_cast<std::int32_t>(f.frame));
            out.insert(pictures.begin(), pictures.end());
        }
        return out;
    }
    // Every picture the client decoded equals the reference's picture of that frame.
    void expect_pictures_match(bool hevc) {
        const auto expected = reference(hevc);
        std::lock_guard lock(record->mutex);
        // gtest evaluates the streamed text only on failure, so front() is not called on an empty
        // list.
        EXPECT_TRUE(record->faults.empty()) << record->faults.front();
        // Goes through the client's pictures only: one that never arrived is not noticed here, so
        // the tests check counts or frame numbers themselves.
        for (const auto& [frame, sum] : record->pictures) {
            const auto it = expected.find(frame);
            ASSERT_NE(it, expected.end()) << "frame " << frame << " was never sent";
            EXPECT_EQ(it->second, sum) << "picture of frame " << frame << " differs";
        }
    }
};

// One combination of host version, codec and packet layout. With max_block_data above 0 the test
// also expects at least 250 of the 300 frames to have several FEC blocks.
struct StreamCase {
    const char* version;
    VideoCodec codec;
    int packet_size;
    int max_block_data;
    bool rtp_extension = false;  // every packet with the RTP extension bit and its 4 bytes
};

struct VideoStreams : VideoSession, ::testing::WithParamInterface<StreamCase> {};

TEST_P(VideoStreams, EveryPictureSurvivesLossUpToTheParityCount) {
    const StreamCase& c = GetParam();
    auto hc = host_config(c.version, c.codec);
    hc.video.frames = 300;
    hc.video.max_block_data = c.max_block_data;
    hc.video.rtp_extension = c.rtp_extension;
    hc.video.loss_per_block = 100;  // as many as each block has parity
    hc.video.loss_seed = first_sequence;
    SCOPED_TRACE("first RTP sequence " + std::to_string(first_sequence));
    start(hc, std::make_unique<FfmpegVideoDecoder>(record), c.packet_size);
    // The strangers' datagrams should fall into a running stream, hence the wait for ten frames.
    ASSERT_TRUE(host->wait_until([&] { return host->video().frames_sent() >= 10; }, kStreamLimit));
    // Strangers: another address, and the host's address from another port.
    const pelsar::fakehost::Bytes junk(64, 0x5A);
    EXPECT_TRUE(host->video().send_from_stranger("127.0.0.2", junk));
    EXPECT_TRUE(host->video().send_from_stranger("127.0.0.1", junk));

    ASSERT_TRUE(host->wait_until([&] { return record->picture_count() >= 300; }, kStreamLimit))
        << missing_pictures(300) << "\n"
        << log_text();
    // Both strangers count as foreign. The second one has the host's address, so the source port
    // has to be compared as well.
    EXPECT_EQ(core::video_foreign_datagrams(), 2u);
    // Only the first stranger is named, with its address and port.
    const auto named = logged_starting("Dropping video datagrams from ");
    ASSERT_EQ(named.size(), 1u) << log_text();
    EXPECT_EQ(named[0].find("Dropping video datagrams from 127.0.0.2:"), 0u) << named[0];
    EXPECT_NE(named[0].find(", which is not the host"), std::string::npos) << named[0];
    const bool hevc = c.codec == VideoCodec::Hevc;
    expect_pictures_match(hevc);
    // Neither kind of request was made, so the losses were repaired from parity and not by a new
    // key frame.
    EXPECT_EQ(host->video().idr_requests() + host->video().invalidations(), 0) << log_text();
    // At least one dropped packet per frame on average; without this check the test could pass
    // with no loss at all.
    EXPECT_GE(host->video().packets_dropped(), 300);
    if (c.max_block_data > 0) {
        EXPECT_GE(host->video().multi_block_frames(), 250);
    }
    EXPECT_TRUE(host->video().faults().empty());

    // Pings carry the host's payload and a counter from 1, big-endian.
    const auto pings = host->video().pings();
    ASSERT_GE(pings.size(), 1u);
    ASSERT_EQ(pings[0].payload.size(), 20u);
    EXPECT_EQ(std::string(pings[0].payload.begin(), pings[0].payload.begin() + 16),
              "VIDEOPINGPAYLOAD");
    EXPECT_EQ(pelsar::fakehost::be32(pings[0].payload.data() + 16), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    HostsAndCodecs, VideoStreams,
    ::testing::Values(StreamCase{"7.1.431.-1", VideoCodec::H264, 272, 4},
                      StreamCase{"7.1.431.-1", VideoCodec::Hevc, 272, 4},
                      StreamCase{"7.1.415.0", VideoCodec::H264, 1392, 0},
                      StreamCase{"5.0.0.0", VideoCodec::Hevc, 1024, 0},
                      StreamCase{"7.1.431.-1", VideoCodec::H264, 272, 4, true}),
    [](const auto& param_info) {
        // gtest needs these names unique and made of letters, digits and underscores. The suffix
        // keeps the first and the last case apart; the last becomes H264_7_1_431__1_extension.
        std::string name =
            std::string(param_info.param.codec == VideoCodec::H264 ? "H264_" : "Hevc_") +
            param_info.param.version + (param_info.param.rtp_extension ? "_extension" : "");
        for (char& ch : name) {
            if (ch == '.' || ch == '-') ch = '_';
        }
        return name;
    });

struct RecoveryCase {
    bool rfi;
};
struct VideoRecovery : VideoSession, ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(VideoRecovery, LossBeyondRepairAsksTheHostAndTheStreamRecovers) {
    auto hc = host_config("7.1.431.-1", VideoCodec::H264);
    hc.video.frames = 300;
    // Two losses far apart, so the stream has to recover from the first before the second comes.
    hc.video.unrepairable_frames = {100, 200};
    std::optional<DecoderCapabilities> caps;
    if (GetParam().rfi) {
        // With rfi_h264 set the test expects invalidations; without capabilities the decoder
        // reports nullopt and key-frame requests are expected.
        caps.emplace();
        caps->rfi_h264 = true;
    }
    start(hc, std::make_unique<FfmpegVideoDecoder>(record, caps), 1392);
    // Waits for the last frame and not for a count, as pictures between a loss and the recovery
    // may never arrive.
    ASSERT_TRUE(host->wait_until([&] { return host->video().done() && record->has_picture(300); },
                                 kStreamLimit))
        << record->picture_count() << " pictures\n"
        << log_text();
    if (GetParam().rfi) {
        EXPECT_GE(host->video().invalidations(), 2) << log_text();
    } else {
        EXPECT_GE(host->video().idr_requests(), 2) << log_text();
    }
    EXPECT_FALSE(record->has_picture(100));
    EXPECT_FALSE(record->has_picture(200));
    int idr_frames = 0;
    for (const auto& f : host->video().sent_frames()) idr_frames += f.idr ? 1 : 0;
    // One key frame to open the stream and one after each of the two losses, demanded in both
    // variants.
    EXPECT_GE(idr_frames, 3);
    // Without the two lost frames 298 are left; the bound leaves room for 48 more that pass before
    // recovery takes effect.
    EXPECT_GE(record->picture_count(), 250u);
    expect_pictures_match(false);
}

INSTANTIATE_TEST_SUITE_P(IdrOrInvalidation, VideoRecovery,
                         ::testing::Values(RecoveryCase{false}, RecoveryCase{true}),
                         [](const auto& param_info) {
                             return std::string(param_info.param.rfi ? "Invalidation" : "Idr");
                         });

TEST_F(VideoSession, DecoderAskingForAKeyFrameFlushesAndRequestsAnIdrFrame) {
    auto hc = host_config("7.1.431.-1", VideoCodec::H264);
    hc.video.frames = 120;
    auto decoder = std::make_unique<FfmpegVideoDecoder>(record);
    // submit_decode_unit() answers frame 50 with -1 and then clears the number, so the refusal
    // happens once and the stream can run on to frame 120.
    decoder->refuse_frame = 50;
    start(hc, std::move(decoder));
    ASSERT_TRUE(host->wait_until([&] { return host->video().done() && record->has_picture(120); },
                                 kStreamLimit))
        << log_text();
    EXPECT_TRUE(logged("Requesting IDR frame on behalf of DR"));
    EXPECT_GE(host->video().idr_requests(), 1);
    // After the refused unit the next one the decoder sees is a key frame.
    std::lock_guard lock(record->mutex);
    // The lock above is held to the end of the body, so calls that lock the record themselves must
    // come before it.
    const auto& units = record->units;
    const auto refused =
        std::find_if(units.begin(), units.end(), [](const auto& u) { return u.first == 50; });
    ASSERT_NE(refused, units.end());
    ASSERT_NE(refused + 1, units.end());
    EXPECT_EQ((refused + 1)->second, FrameType::Idr);
    // The key frame has a higher number: it is a later frame, not frame 50 sent again.
    EXPECT_GT((refused + 1)->first, 50);
}

TEST_F(VideoSession, SilentHostEndsTheConnectionWithMinus100) {
    auto hc = host_config("7.1.431.-1", VideoCodec::H264);
    hc.video.enabled = false;
    start(hc, std::make_unique<FfmpegVideoDecoder>(record));
    // A host answering from another address looks silent; the end says how much was dropped.
    const pelsar::fakehost::Bytes junk(64, 0x5A);
    int strangers = 0;
    // The condition itself sends: each call tries one datagram and counts it only when it went
    // out. The wait ends at the third, which gives the 3 datagrams in the log line below.
    ASSERT_TRUE(host->wait_until(
        [&] {
            // The host knows the client's port from its first ping.
            if (host->video().send_from_stranger("127.0.0.2", junk)) ++strangers;
            return strangers == 3;
        },
        std::chrono::seconds(5)));
    ASSERT_TRUE(
        host->wait_until([&] { return journal->has("terminated -100"); }, std::chrono::seconds(30)))
        << log_text();
    EXPECT_TRUE(
        logged("Terminating connection due to lack of video traffic (3 datagrams from "
               "senders other than the host dropped)"))
        << log_text();
    EXPECT_EQ(logged_starting("Dropping video datagrams from 127.0.0.2:").size(), 1u);
    // The last message is looked for after the shutdown, so stop() is called here and not left to
    // TearDown().
    connection->stop();
    EXPECT_TRUE(logged("No video traffic was ever received from the host!"));
}

TEST_F(VideoSession, VideoWithoutAKeyFrameEndsTheConnectionWithMinus101) {
    auto hc = host_config("7.1.431.-1", VideoCodec::H264);
    hc.video.frames = 0;
    hc.video.send_fps = 30;
    hc.video.paced_window = 0;  // no picture ever comes to pace on
    hc.video.withhold_key_frames = true;
    start(hc, std::make_unique<FfmpegVideoDecoder>(record));
    ASSERT_TRUE(
        host->wait_until([&] { return journal->has("terminated -101"); }, std::chrono::seconds(40)))
        << log_text();
    EXPECT_TRUE(logged("Terminating connection due to lack of a successful video frame"));
    // With no picture at all, the end came for want of a decodable frame and not because a running
    // stream broke off.
    EXPECT_EQ(record->picture_count(), 0u);
}

}  // namespace
