// Audio from the fake host through the whole engine: pings, the resync period, FEC repair under
// loss with lost markers, CBC-encrypted payloads decoded with libopus, FEC off on old hosts, and
// datagrams from senders other than the host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <opus_multistream.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include "audio/audio_stream.h"
#include "core/connection.h"
#include "engine_doubles.h"
#include "fake_host.h"
#include "fake_host_server.h"

using namespace tessaline;
using pelsar::fakehost::AudioLoss;
using pelsar::fakehost::AudioPlan;
using pelsar::fakehost::AudioRecord;
using pelsar::fakehost::Bytes;
using pelsar::fakehost::FakeHost;
using pelsar::fakehost::FakeHostConfig;

namespace {

// An upper bound and not a delay: the waits return as soon as their condition holds.
constexpr std::chrono::seconds kWait{15};

// What the renderer was given, decoded as an application would.
struct Playback {
    // Guards the members below, which the renderer writes while the engine plays and the test
    // thread reads. The test holds Playback by shared_ptr, so the results survive the renderer,
    // whose ownership passes to the engine.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<OpusMultistreamConfig> config;
    std::vector<Bytes> packets;  // empty: a lost packet
    // Runs parallel to packets: both grow in the same locked section, so pcm[i] is what decoding
    // packets[i] produced, including the concealed audio of a lost packet.
    std::vector<std::vector<opus_int16>> pcm;
    int decode_failures = 0;

    // Returns false on a timeout. The test is "at least count", because several packets may arrive
    // before the waiting thread wakes.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return packets.size() >= count; });
    }
    // Returns a copy, so that callers can walk the packets without holding the lock while more
    // arrive.
    std::vector<Bytes> played() {
        std::lock_guard lock(mutex);
        return packets;
    }
};

// Decodes each packet as it is played and files both the packet and its samples in the shared
// Playback. The layout from init sizes every later decode, so init has to come before the first
// play_sample.
class OpusRenderer : public AudioRenderer {
  public:
    explicit OpusRenderer(std::shared_ptr<Playback> playback,
                          std::pair<std::uint32_t, std::uint16_t> configuration = {2, 3})
        : playback_(std::move(playback)), configuration_(configuration) {}
    ~OpusRenderer() override {
        if (decoder_ != nullptr) opus_multistream_decoder_destroy(decoder_);
    }
    std::int32_t init(std::uint8_t, std::uint16_t, const OpusMultistreamConfig& c) override {
        int error = 0;
        decoder_ = opus_multistream_decoder_create(c.sample_rate, c.channel_count, c.streams,
                                                   c.coupled_streams, c.mapping.data(), &error);
        std::lock_guard lock(playback_->mutex);
        // Stored even when creating the decoder failed, so a test can still inspect the layout the
        // engine chose.
        playback_->config = c;
        channels_ = c.channel_count;
        samples_ = c.samples_per_frame;
        return error == OPUS_OK ? 0 : -1;
    }
    void start() override {}
    void stop() override {}
    void play_sample(std::span<const std::uint8_t> packet, std::chrono::milliseconds) override {
        // Room for one frame of interleaved samples: 240 samples on 2 channels make 480 values.
        std::vector<opus_int16> pcm(static_cast<std::size_t>(samples_ * channels_));
        // A lost packet is concealed from the decoder's state.
        const int n = opus_multistream_decode(decoder_, packet.empty() ? nullptr : packet.data(),
                                              static_cast<opus_int32>(packet.size()), pcm.data(),
                                              samples_, 0);
        {
            std::lock_guard lock(playback_->mutex);
            // Concealing a lost packet also yields a full frame, so any other result, including
            // libopus's negative error codes, counts as a failure.
            if (n != samples_) ++playback_->decode_failures;
            playback_->packets.emplace_back(packet.begin(), packet.end());
            playback_->pcm.push_back(std::move(pcm));
        }
        // Sent after the lock is released, so the woken thread does not at once block on the
        // mutex.
        playback_->changed.notify_all();
    }
    std::pair<std::uint32_t, std::uint16_t> audio_configuration() override {
        return configuration_;
    }

  private:
    std::shared_ptr<Playback> playback_;
    std::pair<std::uint32_t, std::uint16_t> configuration_;
    OpusMSDecoder* decoder_ = nullptr;
    int channels_ = 0;
    int samples_ = 0;
};

// The packets the renderer must get for what the host sent: every packet that arrived or that
// its block's FEC can rebuild, a marker for each other packet of a block the queue heard of, and
// nothing for a block of which nothing arrived (the queue moves past it). Without FEC only what
// arrived.
std::vector<Bytes> expected_playback(const AudioRecord& record, bool fec) {
    std::vector<Bytes> out;
    for (const auto& p : record.packets) {
        const pelsar::fakehost::SentAudioBlock* block = nullptr;
        for (const auto& b : record.blocks) {
            // The cast to 16 bits keeps the test right across the wrap. For base 65534, sequence 1
            // gives 3 and belongs to the block. For a sequence just before the base the difference
            // becomes 65535, so it does not.
            if (static_cast<std::uint16_t>(p.sequence - b.base) < 4) block = &b;
        }
        if (!p.lost) {
            out.push_back(p.opus);
        } else if (fec && block != nullptr && block->rebuildable()) {
            out.push_back(p.opus);
        } else if (fec && block != nullptr) {
            bool heard = false;
            for (const bool lost : block->data_lost) heard |= !lost;
            // Parity counts as heard only if the host sent it for this block. For example, a block
            // with all four data packets lost and one parity packet received is beyond repair but
            // known to the queue, so it yields four markers.
            for (const bool lost : block->parity_lost) heard |= block->sent_fec && !lost;
            if (heard) out.push_back({});
        }
    }
    return out;
}

// Where the playback starts in the expected list: the resync period and the partial first
// block are not played, so the first packet played names the offset.
std::optional<std::size_t> offset_of(const std::vector<Bytes>& expected, const Bytes& first) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // A marker cannot name a position, since all markers are equal empty packets; a playback
        // that begins with one gives nullopt. Otherwise the first match is taken, which relies on
        // the host's packets differing from one another.
        if (!first.empty() && expected[i] == first) return i;
    }
    return std::nullopt;
}

// Runs a FakeHost and a StreamConnection side by side, with the renderer's results in playback and
// the engine's log in journal. A test calls start, then stream_and_check or its own sender. One
// that runs several sessions replaces the recorders between them, so that results do not mix.
struct AudioSession : ::testing::Test {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<RecordingCallbacks> callbacks = std::make_shared<RecordingCallbacks>(journal);
    std::shared_ptr<Playback> playback = std::make_shared<Playback>();
    std::unique_ptr<FakeHost> host;
    std::optional<StreamConnection> connection;
    // What the renderer asks for (channel count, mask) and the host's second layout line.
    std::pair<std::uint32_t, std::uint16_t> renderer_configuration{2, 3};
    std::string high_quality_surround_params;

    void TearDown() override {
        // The connection goes first, while the host it talks to still exists and before the
        // termination thread is retired.
        connection.reset();
        core::retire_termination_thread();
    }

    // An ASSERT in here leaves this function and not the test, so each caller checks
    // HasFatalFailure before it uses host or connection.
    void start(const char* version, ServerVersion server_version,
               std::uint32_t encryption_flags = 0,
               const std::string& ping_payload = "AUDIOPINGPAYLOAD") {
        FakeHostConfig hc;
        hc.app_version = version;
        // A negative fourth version number selects encrypted RTSP: on for kSunshine with -1, off
        // for the two GFE versions with 0.
        hc.encrypted_rtsp = server_version.fourth < 0;
        hc.audio_ping_payload = ping_payload;
        // Gives sixteen different bytes, from 0x30 up to 0x99, without overflowing a byte.
        for (int i = 0; i < 16; ++i) hc.input_key[i] = static_cast<std::uint8_t>(0x30 + 7 * i);
        // Sixteen steps from here reach zero again.
        hc.input_key_id = 0xFFFFFFF0;  // the IV counter wraps within the stream
        hc.high_quality_surround_params = high_quality_surround_params;
        auto started = FakeHost::start(hc);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        const ServerInformation server = fixtures::server_information_of(*host, server_version);
        StreamConfiguration config;
        config.width = 1280;
        config.height = 720;
        config.fps = 60;
        config.bitrate_kbps = 20000;
        config.packet_size = 1392;
        config.supported_video_formats = 0x1;
        config.refresh_rate_x100 = 6000;
        config.encryption_flags = encryption_flags;
        // The same pair goes to the renderer below. Were the two to differ, the engine would
        // negotiate one layout while the renderer asked for another.
        config.audio_channel_count = renderer_configuration.first;
        config.audio_channel_mask = renderer_configuration.second;
        auto result = start_stream_connection(
            get_stream_instance(), server, config, callbacks, callbacks,
            std::make_unique<RecordingDecoder>(journal),
            std::make_unique<OpusRenderer>(playback, renderer_configuration));
        ASSERT_TRUE(result) << result.error().debug() << "\n" << log_text();
        connection.emplace(std::move(*result));
    }

    std::string log_text() {
        std::lock_guard lock(journal->mutex);
        std::string text;
        for (const auto& l : journal->log) text += l + "\n";
        return text;
    }
    int log_count(const std::string& prefix) {
        std::lock_guard lock(journal->mutex);
        int n = 0;
        // Searching backwards from position 0 can match nowhere but at the start, so this counts
        // lines that begin with the prefix, not lines that contain it.
        for (const auto& l : journal->log) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Holds the host while the renderer is more than kLead packets behind what it was sent, so a
    // starved decoder never meets the engine's decode queue bound (which drops the backlog by
    // design). A renderer that does not move for kNudge lets one packet go: the FEC queue gives
    // up a block only when a later packet arrives.
    void keep_up(const AudioRecord& so_far, bool fec) {
        constexpr std::size_t kLead = 16;
        constexpr auto kNudge = std::chrono::milliseconds(200);
        // Rebuilding the expected list costs more as the stream grows, so the check runs on every
        // fourth packet, which is one check per block.
        if (so_far.packets.size() % 4 != 0) return;
        const std::vector<Bytes> expected = expected_playback(so_far, fec);
        std::unique_lock lock(playback->mutex);
        for (;;) {
            if (playback->packets.empty()) return;  // still in the resync period
            const auto offset = offset_of(expected, playback->packets.front());
            if (!offset) return;  // the check after the stream reports it
            const std::size_t played = playback->packets.size();
            // With offset 100, 50 packets played and a lead of 16, the host may run on while the
            // expected list has at most 166 entries; at 170 it waits here.
            if (played + *offset + kLead >= expected.size()) return;
            // The wait releases the mutex, without which play_sample could not record the packet
            // being waited for. Progress goes round the loop again, and a timeout returns to let
            // one packet go.
            if (!playback->changed.wait_for(lock, kNudge,
                                            [&] { return playback->packets.size() != played; }))
                return;
        }
    }

    // Streams the plan and checks that the renderer got exactly the expected packets from where
    // its playback began to the end; returns that offset.
    std::size_t stream_and_check(AudioPlan plan, bool fec, AudioRecord* sent = nullptr) {
        // Replaces any hook the caller put in the plan. The plan is taken by value, so the
        // caller's copy keeps its own.
        plan.before_packet = [&](const AudioRecord& so_far) { keep_up(so_far, fec); };
        auto record = host->send_audio(plan);
        // EXPECT with an explicit return, since the ASSERT macros cannot be used in a function
        // that returns a value. A return of 0 can therefore mean failure as well as a real offset,
        // and callers that index with it must check for failures first.
        EXPECT_TRUE(record) << record.error();
        if (!record) return 0;
        const std::vector<Bytes> expected = expected_playback(*record, fec);
        EXPECT_TRUE(playback->wait_for(1)) << "nothing played\n" << log_text();
        auto first = playback->played();
        if (first.empty()) return 0;
        const auto offset = offset_of(expected, first.front());
        EXPECT_TRUE(offset) << "the first packet played is not one the host sent";
        if (!offset) return 0;
        EXPECT_TRUE(playback->wait_for(expected.size() - *offset))
            << "played " << playback->played().size() << " of " << expected.size() - *offset << "\n"
            << log_text();
        const auto played = playback->played();
        // The wait above is satisfied by more packets than expected, so the exact count is checked
        // separately to catch extra ones.
        EXPECT_EQ(played.size(), expected.size() - *offset);
        for (std::size_t i = 0; i < played.size() && *offset + i < expected.size(); ++i) {
            if (played[i] != expected[*offset + i]) {
                ADD_FAILURE() << "packet " << i << " after the offset " << *offset << " differs ("
                              << (played[i].empty() ? "marker" : "data") << " played, "
                              << (expected[*offset + i].empty() ? "marker" : "data")
                              << " expected)";
                // Reports the first difference alone, as one missing packet would shift all those
                // after it.
                break;
            }
        }
        {
            std::lock_guard lock(playback->mutex);
            EXPECT_EQ(playback->decode_failures, 0);
        }
        // Filled at the very end, because the record is moved from. On the early returns the
        // caller's record stays as it was.
        if (sent != nullptr) *sent = std::move(*record);
        return *offset;
    }
};

// A lossless lead long enough for the resync period and the queue's synchronisation, the loss,
// and a lossless tail that settles the last lossy blocks.
AudioPlan lossy_plan(int packets, AudioLoss loss) {
    AudioPlan plan;
    plan.packets = packets;
    // Must exceed the 100 data packets the resync period skips, plus the block skipped while
    // synchronising, so that playback has begun before the first loss. The FEC-off test also
    // starts its search for gaps at this number. 160 is forty whole blocks and the tail of 12 is
    // three.
    plan.lossless_lead = 160;
    plan.lossless_tail = 12;
    plan.loss = loss;
    return plan;
}

constexpr ServerVersion kSunshine{7, 1, 431, -1, ServerType::Sunshine};
// One step apart on purpose: 415 streams with FEC in the lossy runs, and 414 is the version for
// which the engine turns it off.
constexpr ServerVersion kGfe415{7, 1, 415, 0, ServerType::NvidiaGameStream};
constexpr ServerVersion kGfe414{7, 1, 414, 0, ServerType::NvidiaGameStream};

struct LossCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    ServerVersion version;
    AudioLoss loss;
};

const LossCase kLosses[] = {
    {"Sunshine_random", kSunshine, {.random = 0.10, .seed = 11}},
    {"Sunshine_bursts", kSunshine, {.seed = 1, .burst_every = 23, .burst_length = 3}},
    {"Sunshine_blocks", kSunshine, {.random = 0.05, .seed = 5, .block_every = 6}},
    {"Gfe_random", kGfe415, {.random = 0.10, .seed = 12}},
    {"Gfe_blocks", kGfe415, {.random = 0.05, .seed = 6, .block_every = 5}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const LossCase& c, std::ostream* os) {
    *os << c.name;
}

struct LossyAudio : AudioSession, ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyAudio, ReachesTheRendererInOrderWithMarkersOnlyForUnrebuildableBlocks) {
    const LossCase& c = GetParam();
    start(app_version_text(c.version).c_str(), c.version);
    ASSERT_FALSE(HasFatalFailure());
    AudioPlan plan = lossy_plan(560, c.loss);
    // The wrap comes at packet 336 (65200 + 336 = 65536), well after the lossless lead of 160 and
    // before the end at 560, so loss and repair happen on both sides of it.
    plan.first_sequence = 65200;  // the sequence numbers wrap mid-stream
    AudioRecord record;
    stream_and_check(plan, true, &record);

    // Sorts the damaged blocks by what the queue can do with them. Losing one data packet with
    // both parity packets present is repairable; losing all six leaves the block silent; what lies
    // between, with too little left to repair, is given up.
    int rebuilt = 0, given_up = 0, silent = 0;
    for (const auto& b : record.blocks) {
        bool any_lost = false, heard = false;
        for (int i = 0; i < 4; ++i) {
            any_lost |= b.data_lost[i];
            heard |= !b.data_lost[i];
        }
        for (int i = 0; i < 2; ++i) heard |= !b.parity_lost[i];
        if (!any_lost) continue;
        if (b.rebuildable()) {
            ++rebuilt;
        } else if (heard) {
            ++given_up;
        } else {
            ++silent;  // nothing arrived: the queue moves past it without giving it up
        }
    }
    // These two guard the test itself: a loss pattern too mild to damage enough blocks would pass
    // without having tried repair or markers.
    EXPECT_GT(rebuilt, 3) << "the plan must exercise the repair";
    EXPECT_GT(given_up + silent, 0) << "the plan must exercise the markers";
    // The engine must log one line for each block it gives up. Silent blocks are left out, so a
    // line for one of them would make the counts differ.
    EXPECT_EQ(log_count("Unable to recover audio data block"), given_up);
}

INSTANTIATE_TEST_SUITE_P(Losses, LossyAudio, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<LossCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(AudioSession, EncryptedAudioDecodesToWhatTheHostEncoded) {
    start("7.1.431.-1", kSunshine, core::kConfigEncryptAudio);
    ASSERT_FALSE(HasFatalFailure());
    AudioRecord record;
    const std::size_t offset =
        stream_and_check(lossy_plan(400, {.random = 0.10, .seed = 3}), true, &record);
    // HasFailure and not HasFatalFailure, because stream_and_check reports with EXPECT. After a
    // failure the offset may be a bare 0 and the indexing below could run past the list.
    ASSERT_FALSE(HasFailure());
    // Confirms that the host really encrypted the stream; otherwise the check for decrypt errors
    // would pass without testing anything.
    ASSERT_TRUE(record.params.encrypted);
    EXPECT_EQ(log_count("Failed to decrypt audio packet"), 0);

    // A fresh decoder fed what the host encoded, from the same packet on, hears the same audio.
    const std::vector<Bytes> expected = expected_playback(record, true);
    std::lock_guard lock(playback->mutex);
    ASSERT_TRUE(playback->config);
    const OpusMultistreamConfig& c = *playback->config;
    // 240 samples at 48000 per second are 5 ms of audio in each packet.
    EXPECT_EQ(c.samples_per_frame, 240);
    int error = 0;
    // Opus decoding depends on what came before, so the reference has to start fresh at the first
    // packet played and receive the same markers as null packets. Starting anywhere else would
    // give different samples even for correct data.
    OpusMSDecoder* reference = opus_multistream_decoder_create(
        c.sample_rate, c.channel_count, c.streams, c.coupled_streams, c.mapping.data(), &error);
    ASSERT_EQ(error, OPUS_OK);
    for (std::size_t i = 0; i < playback->pcm.size(); ++i) {
        // Stays in range because stream_and_check has already found the number of played packets
        // equal to the list's length minus the offset.
        const Bytes& packet = expected[offset + i];
        std::vector<opus_int16> pcm(
            static_cast<std::size_t>(c.samples_per_frame * c.channel_count));
        const int n = opus_multistream_decode(reference, packet.empty() ? nullptr : packet.data(),
                                              static_cast<opus_int32>(packet.size()), pcm.data(),
                                              c.samples_per_frame, 0);
        if (n != c.samples_per_frame || pcm != playback->pcm[i]) {
            ADD_FAILURE() << "decoded audio differs at packet " << i;
            break;
        }
    }
    opus_multistream_decoder_destroy(reference);
}

// 5.1 at 20 Mbit/s: the renderer gets the host's high-quality layout (its second surround-params
// line, taken as it stands) when the host offers one, else the normal layout with its mapping
// rotated.
TEST_F(AudioSession, SurroundRendererGetsTheHighQualityLayoutWhenTheHostOffersIt) {
    // The first line's digits read as 6 channels, 6 streams, 0 coupled, then the mapping 0 1 2 3 4
    // 5. In the normal layout 4 streams with 2 coupled also carry 6 channels: two pairs and two
    // singles. The last two mapping entries are padding and are not compared.
    const struct {
        const char* high_quality_line;
        int streams, coupled;
        std::array<std::uint8_t, 8> mapping;
    } cases[] = {
        {"a=fmtp:97 surround-params=660012345", 6, 0, {0, 1, 2, 3, 4, 5, 0, 0}},
        {"", 4, 2, {0, 1, 4, 3, 5, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.high_quality_line);
        renderer_configuration = {6, 0x3F};
        // A fresh one for each round, or the layout of the first round would satisfy the check
        // that the renderer was initialised in the second.
        playback = std::make_shared<Playback>();
        high_quality_surround_params = c.high_quality_line;
        start("7.1.431.-1", kSunshine);
        ASSERT_FALSE(HasFatalFailure());
        OpusMultistreamConfig got;
        {
            std::lock_guard lock(playback->mutex);
            ASSERT_TRUE(playback->config) << "the renderer was never initialised";
            got = *playback->config;
        }
        EXPECT_EQ(got.sample_rate, 48000);
        EXPECT_EQ(got.channel_count, 6);
        EXPECT_EQ(got.streams, c.streams);
        EXPECT_EQ(got.coupled_streams, c.coupled);
        EXPECT_EQ(got.samples_per_frame, 240);
        EXPECT_EQ(std::vector<std::uint8_t>(got.mapping.begin(), got.mapping.begin() + 6),
                  std::vector<std::uint8_t>(c.mapping.begin(), c.mapping.begin() + 6));
        const bool offered = c.high_quality_line[0] != '\0';
        std::string offer;
        for (const auto& r : host->rtsp_requests()) {
            // Keeps the last ANNOUNCE body, which is where the client states the audio quality it
            // settled on.
            if (r.method == "ANNOUNCE") offer = r.body;
        }
        EXPECT_NE(offer.find(offered ? "a=x-nv-audio.surround.AudioQuality:1"
                                     : "a=x-nv-audio.surround.AudioQuality:0"),
                  std::string::npos);
        // The same order as TearDown, with the host last, so that the next round starts without
        // anything left of this one.
        connection.reset();
        core::retire_termination_thread();
        host.reset();
    }
}

TEST_F(AudioSession, OldHostsStreamWithFecOff) {
    start("7.1.414.0", kGfe414);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(
        journal->log_index(
            "Audio FEC has been disabled due to an incompatibility with your host's old software."),
        0);
    EXPECT_GE(journal->log_index(
                  "Audio quality may suffer on unreliable network connections due to lack of FEC!"),
              0);
    AudioRecord record;
    // With FEC off the expected list holds just the packets that arrived: a lost one leaves no
    // marker, and the renderer sees the next packet directly after the last.
    stream_and_check(lossy_plan(400, {.random = 0.10, .seed = 11}), false, &record);
    // Every gap shows at the decoder, none was repaired.
    int gaps = 0;
    std::string first_gap;
    // Starts after the lossless lead. The variable run counts the lost packets in a row: if
    // packets 200 and 201 are lost and 202 arrives, run is 2, the gap counts once, and the
    // expected message names the sequences of packets 200 and 202. The lossless tail makes sure
    // that the last gap is closed by a packet that arrived.
    for (std::size_t i = 160, run = 0; i < record.packets.size(); ++i) {
        if (record.packets[i].lost) {
            ++run;
            continue;
        }
        // The order matters: run is tested first, so gaps grows for real gaps alone, and the
        // message is taken from the first of them.
        if (run != 0 && gaps++ == 0) {
            first_gap = "Network dropped audio data (expected " +
                        std::to_string(record.packets[i - run].sequence) + ", but received " +
                        std::to_string(record.packets[i].sequence) + ")";
        }
        run = 0;
    }
    EXPECT_GT(gaps, 0);
    EXPECT_EQ(log_count("Network dropped audio data"), gaps);
    EXPECT_GE(journal->log_index(first_gap), 0) << first_gap;
    EXPECT_EQ(log_count("Unable to recover audio data block"), 0);
}

TEST_F(AudioSession, TheResyncPeriodSkipsOneHundredDataPacketsOrEndsAtASilence) {
    struct Case {
        const char* name;
        int pause_after;
        std::size_t first_played;
    };
    // FEC packets do not count towards the hundred; after a silence the first partial block is
    // skipped as the queue synchronises (packets 20 to 23).
    for (const Case& c : {Case{"count", -1, 100}, Case{"silence", 20, 24}}) {
        SCOPED_TRACE(c.name);
        journal = std::make_shared<Journal>();
        callbacks = std::make_shared<RecordingCallbacks>(journal);
        playback = std::make_shared<Playback>();
        start("7.1.431.-1", kSunshine);
        ASSERT_FALSE(HasFatalFailure());
        AudioPlan plan;
        plan.packets = 140;
        plan.pause_after = c.pause_after;
        plan.pause = std::chrono::milliseconds(400);
        // Nothing is lost in this plan, so the expected list equals the packets sent and the
        // returned offset is the index of the first packet played.
        EXPECT_EQ(stream_and_check(plan, true), c.first_played);
        EXPECT_GE(journal->log_index("Initial audio resync period: 500 milliseconds"), 0);
        // Ended here because the next start replaces the host this connection is using.
        connection.reset();
    }
}

TEST_F(AudioSession, PingsCarryTheHostsPayloadAndACounterOrPlainPing) {
    for (const std::string payload : {"AUDIOPINGPAYLOAD", ""}) {
        SCOPED_TRACE(payload.empty() ? "no payload" : "payload");
        journal = std::make_shared<Journal>();
        callbacks = std::make_shared<RecordingCallbacks>(journal);
        start("7.1.431.-1", kSunshine, 0, payload);
        ASSERT_FALSE(HasFatalFailure());
        // Three pings are enough to see the counter advance, and no audio is sent in this test.
        ASSERT_TRUE(host->audio().wait_for_pings(3, kWait));
        const auto pings = host->audio().pings();
        for (std::uint32_t i = 0; i < 3; ++i) {
            Bytes expected;
            if (payload.empty()) {
                expected = {'P', 'I', 'N', 'G'};
            } else {
                expected.assign(payload.begin(), payload.end());
                // The counter starts at 1 and follows the payload in big-endian order, so the
                // first ping ends in 00 00 00 01. The plain PING form carries no counter.
                pelsar::fakehost::put_be32(expected, i + 1);
            }
            EXPECT_EQ(pings[i], expected) << "ping " << i;
        }
        connection.reset();
        // Looked up after the connection is gone, so the message may come as late as the shutdown
        // itself.
        EXPECT_GE(journal->log_index("No audio traffic was ever received from the host!"), 0);
    }
}

// Port 0 lets the system pick a free port, so a socket on the host's own address still differs
// from the host by port. Returns -1 if the bind fails; otherwise the caller closes the socket.
int udp_socket_on(const char* address) {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

TEST_F(AudioSession, DatagramsFromOtherSendersAreDroppedAndCounted) {
    start("7.1.431.-1", kSunshine);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(host->audio().wait_for_pings(1, kWait));
    // The host learns the client's address from its pings, so this is read after the first has
    // arrived. The forged datagrams are sent to the same address as the real audio.
    const sockaddr_in client = *host->audio().client();

    AudioPlan plan;
    plan.packets = 300;
    plan.first_sequence = 1000;
    plan.before_packet = [&](const AudioRecord& so_far) { keep_up(so_far, true); };
    // Written by the sender thread and read after the join, which is what makes the access free of
    // a race without a lock.
    std::optional<std::vector<Bytes>> expected;
    std::thread sender([&] {
        if (auto record = host->send_audio(plan)) expected = expected_playback(*record, true);
    });
    // Another address, then the host's own address from another port once the host's port is
    // known (the first packets played mean the host's datagrams have been taken).
    const int other_address = udp_socket_on("127.0.0.2");
    const int other_port = udp_socket_on("127.0.0.1");
    ASSERT_GE(other_address, 0);
    ASSERT_GE(other_port, 0);
    Bytes forged = {0x80, 97, 0, 0, 0, 0, 0, 0, 0x5E, 0xC0, 0xFF, 0xEE};
    forged.resize(12 + 60, 0xEE);
    int forged_sent = 0;
    // Writes the sequence into bytes 2 and 3 in big-endian order, so 1200 becomes 04 B0. The
    // numbers used, 1000 to 1004 and 1200 to 1239, lie within the stream's own 1000 to 1299, so a
    // forged packet that got through could take the place of a real one.
    auto forge = [&](int s, std::uint16_t sequence) {
        forged[2] = static_cast<std::uint8_t>(sequence >> 8);
        forged[3] = static_cast<std::uint8_t>(sequence);
        if (::sendto(s, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&client),
                     sizeof client) == static_cast<ssize_t>(forged.size())) {
            // Counts complete sends alone, so the later check for 45 (5 + 20 + 20) shows that
            // every datagram really left.
            ++forged_sent;
        }
    };
    for (std::uint16_t i = 0; i < 5; ++i)
        forge(other_address, static_cast<std::uint16_t>(1000 + i));
    // Kept in a variable and asserted after the join, because leaving the test while the thread is
    // still joinable would end the process through std::terminate.
    const bool playing = playback->wait_for(1);
    for (std::uint16_t i = 0; i < 20; ++i) {
        forge(other_address, static_cast<std::uint16_t>(1200 + i));
        forge(other_port, static_cast<std::uint16_t>(1220 + i));
    }
    sender.join();
    ::close(other_address);
    ::close(other_port);
    ASSERT_TRUE(playing) << log_text();
    ASSERT_TRUE(expected);

    const auto first = playback->played();
    const auto offset = offset_of(*expected, first.front());
    ASSERT_TRUE(offset);
    ASSERT_TRUE(playback->wait_for(expected->size() - *offset)) << log_text();
    const auto played = playback->played();
    // The real packets must come out complete and in order, with neither a forged payload nor a
    // marker in their place.
    EXPECT_EQ(std::vector<Bytes>(played.begin(), played.end()),
              std::vector<Bytes>(expected->begin() + static_cast<std::ptrdiff_t>(*offset),
                                 expected->end()));
    EXPECT_EQ(forged_sent, 45);
    // The last forgeries may still wait in the socket when the host's last packet has played.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (core::audio_foreign_datagrams() < 45 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An exact count: more would mean that datagrams of the host itself had been dropped as
    // foreign.
    EXPECT_EQ(core::audio_foreign_datagrams(), 45u);
    // The summary line with the total is looked for once the connection has been torn down.
    connection.reset();
    EXPECT_GE(journal->log_index("Dropped 45 audio datagrams from senders other than the host"), 0)
        << log_text();
    std::lock_guard lock(journal->mutex);
    // One line in all, although 45 datagrams came from two different senders, so a flood of them
    // cannot fill the log. The prefix covers both addresses used here.
    EXPECT_EQ(std::count_if(journal->log.begin(), journal->log.end(),
                            [](const std::string& l) {
                                return l.rfind("Dropping audio datagrams from 127.", 0) == 0;
                            }),
              1);
}

}  // namespace
