/*
 * Checks the bridge that turns the core's tables of function pointers into calls on the
 * application's objects. The tests put recording doubles into the bridge's slots, call the table
 * entries as the core would and read the results from the journal. The slots are shared by the
 * whole process and outlive a fixture, so each fixture test ends by clearing them. A table may be
 * older than the slot's present content: its functions must cope with a slot that has been emptied
 * since.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "base/log.h"
#include "engine_doubles.h"
#include "stream/bridges.h"

using namespace tessaline;
using namespace std::chrono;

namespace {

// Collects log events so that a test can prove none were written. It builds its own strings, which
// stay readable after the event is gone, and locks because events may come from several threads.
struct EngineLines : pelsar::log::Layer {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> lines;  // target, message
    void on_event(const pelsar::log::Event& e) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(std::string(e.target), std::string(e.message));
    }
};

struct Bridges : ::testing::Test {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Clears all three slots whatever the test installed, so clearing an empty slot must be
    // harmless.
    void TearDown() override {
        bridge::clear_connection_listener();
        bridge::clear_video_decoder();
        bridge::clear_audio_renderer();
    }
    // The same object takes both roles and no reference is kept here, so clearing the listener
    // destroys it and records "released callbacks".
    void install_callbacks() {
        auto callbacks = std::make_shared<RecordingCallbacks>(journal);
        bridge::install_connection_listener(callbacks, callbacks);
    }
};

}  // namespace

TEST_F(Bridges, CapabilityWordFromTheDecoder) {
    struct Case {
        std::optional<DecoderCapabilities> caps;
        std::uint32_t word;
    };
    // Both flags are set to show that pull wins: the word is 0x20, not 0x21.
    DecoderCapabilities pull_and_direct;
    pull_and_direct.pull_renderer = pull_and_direct.direct_submit = true;
    DecoderCapabilities direct;
    direct.direct_submit = true;
    DecoderCapabilities rfi;
    rfi.rfi_h264 = rfi.rfi_hevc = rfi.rfi_av1 = true;
    rfi.slices_per_frame = 300;
    DecoderCapabilities four_slices;
    four_slices.slices_per_frame = 4;
    // The slice count goes into the top byte and is capped at 255: 4 gives 0x04000000, while 300
    // gives 0xFF000000. The three rfi flags add 0x46. A decoder that reports no capabilities gets
    // the same 0 as one that reports defaults.
    const Case cases[] = {
        {std::nullopt, 0}, {DecoderCapabilities{}, 0}, {pull_and_direct, 0x20},
        {direct, 0x01},    {rfi, 0xFF000046},          {four_slices, 0x04000000},
    };
    for (const Case& c : cases) EXPECT_EQ(bridge::capability_word(c.caps), c.word);

    bridge::install_video_decoder(std::make_unique<RecordingDecoder>(journal, pull_and_direct));
    const core::DecoderCallbacks pull = bridge::decoder_table();
    EXPECT_EQ(pull.capabilities, 0x20u);
    // A pull decoder gets no submit function, so this entry must be null and not a function that
    // does nothing.
    EXPECT_EQ(pull.submit_decode_unit, nullptr);
    bridge::install_video_decoder(std::make_unique<RecordingDecoder>(journal));
    // The table is fetched again because its content depends on the decoder installed at that
    // moment.
    EXPECT_NE(bridge::decoder_table().submit_decode_unit, nullptr);
    EXPECT_TRUE(journal->has("released decoder"));  // installing replaced the first one
}

TEST_F(Bridges, DecodeUnitBecomesViewsAndDurations) {
    char sps[] = "sps", pps[] = "pps", pic[] = "picture";
    // The converted unit only points into these entries' data, so the arrays must live as long as
    // it is read.
    core::BufferEntry entries[6] = {};
    char* data[6] = {sps, pps, pic, pic, pic, pic};
    const int types[6] = {core::kBufferSps, core::kBufferPps, 0, 0, 0, 0};
    // Links the array into the list form that the core delivers; the last entry gets a null next
    // pointer, which ends the walk.
    for (int i = 0; i < 6; ++i) {
        entries[i] = core::BufferEntry{i + 1 < 6 ? &entries[i + 1] : nullptr, data[i],
                                       static_cast<std::int32_t>(std::strlen(data[i])), types[i]};
    }
    core::DecodeUnit unit{};
    unit.frame_number = 77;
    unit.frame_type = core::kFrameIdr;
    // Counted in tenths of a millisecond: 25 becomes 2500 microseconds.
    unit.frame_host_processing_latency = 25;
    unit.receive_time_us = 1000;
    unit.enqueue_time_us = 1600;
    unit.presentation_time_us = 123456;
    unit.buffer_list = entries;
    unit.color_space = 2;

    // The second argument is the time of submission in microseconds. Received at 1000, enqueued at
    // 1600 and submitted at 2000 gives spans of 600 and 400.
    const DecodeUnit converted = bridge::convert_decode_unit(unit, 2000);
    ASSERT_EQ(converted.buffers.size(), 6u);
    // Six buffers outgrow the inline storage and move to the heap; the two-buffer unit below stays
    // inline.
    EXPECT_TRUE(converted.buffers.spilled());
    EXPECT_EQ(converted.buffers[0].type, BufferType::Sps);
    EXPECT_EQ(converted.buffers[0].data.data(),
              reinterpret_cast<const std::uint8_t*>(sps));  // no copy
    EXPECT_EQ(converted.buffers[5].data.size(), 7u);
    EXPECT_EQ(converted.frame_number, 77);
    EXPECT_EQ(converted.frame_type, FrameType::Idr);
    EXPECT_EQ(converted.host_processing_latency, microseconds(2500));
    EXPECT_EQ(converted.receive_to_enqueue, microseconds(600));
    EXPECT_EQ(converted.enqueue_to_submit, microseconds(400));
    EXPECT_EQ(converted.presentation_time, microseconds(123456));
    EXPECT_EQ(converted.color_space, 2);

    // Zero means that the host gave no latency, so the converted field is empty rather than a
    // duration of 0.
    unit.frame_host_processing_latency = 0;
    unit.buffer_list = &entries[4];  // two buffers: held inline
    // Submission at 1500 lies before the enqueue time of 1600; the difference of -100 is reported
    // as 0.
    const DecodeUnit later_enqueue = bridge::convert_decode_unit(unit, 1500);
    EXPECT_FALSE(later_enqueue.host_processing_latency);
    EXPECT_EQ(later_enqueue.enqueue_to_submit, microseconds(0));
    EXPECT_FALSE(later_enqueue.buffers.spilled());
}

// The clock is moved on before each packet is handed over, so the first one after a start carries
// one full packet duration and not 0.
TEST_F(Bridges, AudioTimestampsAdvanceByPacketDurationFromEachStart) {
    bridge::install_audio_renderer(std::make_unique<RecordingRenderer>(journal));
    const core::AudioCallbacks audio = bridge::audio_table();
    EXPECT_EQ(audio.capabilities, 0u);
    // 480 samples at 48000 per second last 10 ms, which is the step between the timestamps below.
    const core::OpusMultistreamConfig opus{48000, 6, 4, 2, 480, {0, 4, 1, 2, 3, 5}};
    ASSERT_EQ(audio.init(core::make_audio_configuration(6, 0x3F), &opus, nullptr, 0), 0);
    // The packed configuration is split again into channels and mask; 0x3F appears as 63 in
    // decimal.
    EXPECT_TRUE(journal->has("audio init 6 63"));
    audio.start();
    char packet[] = "opus";
    audio.decode_and_play_sample(packet, 4);
    // The lost packet reaches the renderer as an empty sample and still advances the clock, so the
    // next one is at 30 and not at 20.
    audio.decode_and_play_sample(nullptr, 0);  // a lost packet
    audio.decode_and_play_sample(packet, 4);
    EXPECT_TRUE(journal->has("sample 4 @10"));
    EXPECT_TRUE(journal->has("sample 0 @20"));
    EXPECT_TRUE(journal->has("sample 4 @30"));
    // A new start sets the clock back, hence 10 again and not 40.
    audio.start();
    audio.decode_and_play_sample(packet, 2);
    EXPECT_TRUE(journal->has("sample 2 @10"));

    // 240 samples at 48 kHz: 5 ms.
    const core::OpusMultistreamConfig five_ms{48000, 2, 1, 1, 240, {0, 1}};
    // A second init without a cleanup in between must replace the packet duration.
    audio.init(core::make_audio_configuration(2, 0x3), &five_ms, nullptr, 0);
    audio.start();
    audio.decode_and_play_sample(packet, 1);
    EXPECT_TRUE(journal->has("sample 1 @5"));

    // The cleanup entry empties the slot itself, so the renderer is destroyed here and not at
    // TearDown.
    audio.cleanup();
    EXPECT_TRUE(journal->has("released renderer"));
    audio.decode_and_play_sample(packet, 1);  // nothing installed: ignored
}

TEST_F(Bridges, ListenerSlotsReachTheHandlersAndAnEmptySlotIsHarmless) {
    install_callbacks();
    // Taken before the slot is cleared and used again afterwards, as an ending core thread would
    // do.
    const core::ListenerCallbacks table = bridge::listener_table();
    table.rumble(1, 100, 200);
    table.connection_status_update(1);
    table.set_motion_event_state(0, 1, 100);
    // An unknown motion type is dropped quietly, unlike an unknown connection status, which ends
    // the process.
    table.set_motion_event_state(0, 3, 100);  // not a motion type the handler takes
    EXPECT_TRUE(journal->has("rumble 1 100 200"));
    EXPECT_TRUE(journal->has("status 1"));
    EXPECT_TRUE(journal->has("motion 1"));
    EXPECT_FALSE(journal->has("motion 3"));

    bridge::clear_connection_listener();
    EXPECT_TRUE(journal->has("released callbacks"));
    table.rumble(1, 1, 1);  // late report from an ending thread
    table.log_message("late line");
    EXPECT_FALSE(journal->has("rumble 1 1 1"));
    EXPECT_TRUE(bridge::slots_empty());
}

// The listener writes the line into the log; the bridge writes nothing of its own, so a line
// is logged once.
TEST_F(Bridges, LogLinesReachTheListenerOnlyCutAt2048Bytes) {
    auto capture = std::make_shared<EngineLines>();
    // Replaces the log dispatch for this scope, so any line the bridge logged at info or above
    // would land in the capture.
    pelsar::log::ScopedDispatchForTesting scope(*pelsar::log::Filter::parse("info"), {capture});
    install_callbacks();
    const core::ListenerCallbacks table = bridge::listener_table();

    const std::string long_line(5000, 'x');
    struct Case {
        std::string format_arg;
        std::string expected;
    };
    // All trailing line ends go, not just one. The byte 0xFF is not valid UTF-8 and becomes the
    // replacement character EF BF BD. The buffer of 2048 bytes includes the terminating nul, so
    // 2047 characters of the long line remain.
    const Case cases[] = {
        {"done\n", "done"},
        {"RTSP port: 48010\r\n\r\n", "RTSP port: 48010"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {long_line, std::string(2047, 'x')},
        {"Initializing platform...", "Initializing platform..."},
    };
    // Passed through "%s" so that the text itself is never read as a format.
    for (const Case& c : cases) table.log_message("%s", c.format_arg.c_str());

    // An equal count shows that each message arrived once, and it guards the indexing below.
    ASSERT_EQ(journal->log.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(journal->log[i], cases[i].expected);
    }
    table.log_message("port %u of %s", 47984u, "host");
    EXPECT_EQ(journal->log.back(), "port 47984 of host");
    EXPECT_TRUE(capture->lines.empty());
}

// Each statement runs in a child process, which must exit with code 101 and print the given text.
// Nothing is installed, so the value has to be checked even when the slot is empty.
TEST(BridgeFaults, ValuesTheCoreNeverProducesEndTheProcess) {
    EXPECT_EXIT(bridge::listener_table().stage_starting(13), ::testing::ExitedWithCode(101),
                "valid stage");
    EXPECT_EXIT(bridge::listener_table().connection_status_update(2),
                ::testing::ExitedWithCode(101), "valid connection status");
    EXPECT_EXIT(bridge::decoder_table().setup(0x3, 1920, 1080, 60, nullptr, 0),
                ::testing::ExitedWithCode(101), "invalid video format");
    const core::OpusMultistreamConfig opus{48000, 2, 1, 1, 240, {0, 1}};
    // The lowest byte is 0x02, where a packed configuration carries 0xCA.
    EXPECT_EXIT(bridge::audio_table().init(0x0302, &opus, nullptr, 0),
                ::testing::ExitedWithCode(101), "a valid audio configuration");
    core::DecodeUnit unit{};
    unit.frame_type = 2;
    EXPECT_EXIT(bridge::convert_decode_unit(unit, 0), ::testing::ExitedWithCode(101),
                "valid frame type");
}
