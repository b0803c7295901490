/*
 * Drives the connection's start and stop against a stage table whose eleven steps only record what
 * happened, so order and error handling show without a real host. Listener callbacks and stage
 * teardowns append to one shared event list and log lines go to another, both under one mutex, and
 * the tests compare these lists with expected sequences. The fixture swaps the recording table in
 * before a test; afterwards it stops what is still running and swaps the saved table back. Two
 * tests call the port parser and the streaming-mode choice directly and need no fixture.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"

using namespace tessaline::core;

namespace {

// What the listener table and the recording stages saw, in order.
std::mutex g_mutex;
// Tests clear this list without taking the mutex, so they do it only at points where no stage or
// callback is running.
std::vector<std::string> g_events;
std::vector<std::string> g_log;
// Atomic because on_terminated does not take the mutex.
std::atomic<int> g_terminations{0};
std::atomic<int> g_last_termination{0};
// Stages count from 1, so 0 matches no stage and means that every stage succeeds.
int g_failing_stage = 0;
int g_failing_code = 0;

void record(std::string event) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(std::move(event));
}

void on_starting(int stage) {
    record("starting " + std::to_string(stage));
}
void on_complete(int stage) {
    record("complete " + std::to_string(stage));
}
void on_failed(int stage, int code) {
    record("failed " + std::to_string(stage) + " " + std::to_string(code));
}
void on_started() {
    record("started");
}
void on_terminated(int code) {
    // The code is stored before the count goes up, so a reader who sees the new count cannot still
    // find the code from before it.
    g_last_termination = code;
    ++g_terminations;
}
void on_log(const char* format, ...) {
    // vsnprintf cuts a line at 2047 characters and still terminates it. Formatting needs only the
    // stack, so the lock is held just for the append.
    char line[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::lock_guard lock(g_mutex);
    g_log.emplace_back(line);
}

// The table holds plain functions without parameters, so the stage number has to be a template
// argument. Nothing is recorded here, as the listener's starting and complete events already show
// that the stage ran.
template <int N>
int work() {
    if (N == g_failing_stage) return g_failing_code;
    return 0;
}
// The listener has no event for an undone stage in these tests, so the teardown leaves its own
// trace.
template <int N>
void teardown() {
    record("teardown " + std::to_string(N));
}

// Every stage recorded; nothing touches the network or the platform.
StageTable recording_table() {
    // Value-initialized, so slot 0 stays empty: the stages are numbered 1 to 11, and stage 0
    // stands for a connection with nothing running.
    StageTable t{};
    t.steps[1] = {work<1>, teardown<1>};
    // Stages 2 and 4 have no teardown, which makes the undo path skip a null entry: after 3 comes
    // 1 in the expected lists.
    t.steps[2] = {work<2>, nullptr};
    t.steps[3] = {work<3>, teardown<3>};
    t.steps[4] = {work<4>, nullptr};
    t.steps[5] = {work<5>, teardown<5>};
    t.steps[6] = {work<6>, teardown<6>};
    t.steps[7] = {work<7>, teardown<7>};
    t.steps[8] = {work<8>, teardown<8>};
    t.steps[9] = {work<9>, teardown<9>};
    t.steps[10] = {work<10>, teardown<10>};
    t.steps[11] = {work<11>, teardown<11>};
    return t;
}

struct Lifecycle : ::testing::Test {
    StageTable previous;
    ListenerCallbacks listener{};
    DecoderCallbacks decoder{};
    ServerInformation server{"127.0.0.1", "7.1.431.-1", nullptr, nullptr, 1};
    StreamConfiguration config{};

    void SetUp() override {
        previous = exchange_stage_table(recording_table());
        g_events.clear();
        g_log.clear();
        g_terminations = 0;
        // A stage set to fail by an earlier test must not leak into this one. The failing code may
        // stay, since it is read only when a stage number matches.
        g_failing_stage = 0;
        listener.stage_starting = on_starting;
        listener.stage_complete = on_complete;
        listener.stage_failed = on_failed;
        listener.connection_started = on_started;
        listener.connection_terminated = on_terminated;
        listener.log_message = on_log;
        config.width = 1920;
        config.height = 1080;
        config.fps = 60;
        // 1392 is 87 times 16 and passes through the start unchanged, while the adjustment test
        // below sees 1400 become 1392.
        config.packet_size = 1392;
        config.audio_configuration = make_audio_configuration(2, 0x3);
        config.supported_video_formats = kVideoFormatH264;
    }
    // The stop comes before the table is swapped back, so that started stages are undone by the
    // recording teardowns. Retiring the termination thread in between keeps a late report from
    // reaching the next test.
    void TearDown() override {
        stop_connection();
        retire_termination_thread();
        exchange_stage_table(previous);
    }
    int start() {
        return start_connection(&server, &config, &listener, &decoder, nullptr, nullptr, 0, nullptr,
                                0);
    }
    // Each log call is one entry and has to match as a whole, including its newline if the format
    // has one.
    bool logged(const std::string& line) {
        std::lock_guard lock(g_mutex);
        return std::find(g_log.begin(), g_log.end(), line) != g_log.end();
    }
    // Returns a copy, so a test can walk the events without holding the lock.
    std::vector<std::string> events() {
        std::lock_guard lock(g_mutex);
        return g_events;
    }
};

}  // namespace

// Each starting event must be followed directly by its own complete event, and "started" comes
// once, after stage 11.
TEST_F(Lifecycle, AllStagesRunInOrderThenStopUndoesThemInReverse) {
    ASSERT_EQ(start(), 0);
    std::vector<std::string> expected;
    for (int n = 1; n <= 11; ++n) {
        expected.push_back("starting " + std::to_string(n));
        expected.push_back("complete " + std::to_string(n));
    }
    expected.push_back("started");
    EXPECT_EQ(events(), expected);
    // The stage counter holds the last stage completed, so it reads 11 when all are up and 0 once
    // everything is undone.
    EXPECT_EQ(connection_state().stage.load(), 11);

    g_events.clear();
    stop_connection();
    const std::vector<std::string> teardown = {"teardown 11", "teardown 10", "teardown 9",
                                               "teardown 8",  "teardown 7",  "teardown 6",
                                               "teardown 5",  "teardown 3",  "teardown 1"};
    EXPECT_EQ(events(), teardown);
    EXPECT_EQ(connection_state().stage.load(), 0);
    EXPECT_TRUE(logged("Stopping input stream...") && logged("Cleaning up platform..."));
    g_events.clear();
    stop_connection();  // twice is harmless
    EXPECT_TRUE(events().empty());
}

// A stage that fails is not torn down itself; only those completed before it are. With stage 8
// failing, the undo runs 7, 6, 5, 3, 1. The start hands the stage's code back unchanged.
TEST_F(Lifecycle, FailingStageReportsItsCodeAndTearsDownWhatCompleted) {
    struct Case {
        int stage;
        int code;
        std::vector<int> teardown;
        const char* log;
    };
    const Case cases[] = {
        {8, 10060, {7, 6, 5, 3, 1}, "failed: 10060\n"},
        {4, 10061, {3, 1}, "failed: 10061\n"},
        {10, -1, {9, 8, 7, 6, 5, 3, 1}, "Audio stream start failed: -1\n"},
        {1, -1, {}, "failed: -1\n"},
    };
    // No stop is called between the cases: a failed start must leave the connection ready for the
    // next start.
    for (const Case& c : cases) {
        g_events.clear();
        g_failing_stage = c.stage;
        g_failing_code = c.code;
        EXPECT_EQ(start(), c.code);
        std::vector<std::string> after_failure;
        bool seen = false;
        for (const auto& e : events()) {
            // Appending before the comparison keeps the failure event itself out of the list. What
            // remains is everything after it, which also proves that no "started" or further stage
            // follows.
            if (seen) after_failure.push_back(e);
            if (e == "failed " + std::to_string(c.stage) + " " + std::to_string(c.code))
                seen = true;
        }
        EXPECT_TRUE(seen) << c.stage;
        std::vector<std::string> expected;
        for (int n : c.teardown) expected.push_back("teardown " + std::to_string(n));
        EXPECT_EQ(after_failure, expected) << c.stage;
        // The log is not cleared between cases, which works because the four lines differ as whole
        // entries: stage 10's "Audio stream start failed: -1" does not satisfy stage 1's "failed:
        // -1".
        EXPECT_TRUE(logged(c.log)) << c.log;
        EXPECT_EQ(connection_state().stage.load(), 0);
    }
}

TEST_F(Lifecycle, RefusedInputsFailBeforeAnyStage) {
    struct Case {
        const char* name;
        void (*spoil)(StreamConfiguration&, DecoderCallbacks&, ServerInformation&);
        const char* log;
    };
    // Static, so the lambdas below can use it without a capture; a lambda that captures would not
    // convert to the plain function pointer in Case.
    static int (*const submit)(DecodeUnit*) = [](DecodeUnit*) { return 0; };
    const Case cases[] = {
        {"ten audio channels",
         [](StreamConfiguration& c, DecoderCallbacks&, ServerInformation&) {
             // Ten channels with ten mask bits: count and mask agree, so the refusal is about the
             // number of channels.
             c.audio_configuration = make_audio_configuration(10, 0x3FF);
         },
         "Invalid audio configuration specified\n"},
        {"no marker",
         [](StreamConfiguration& c, DecoderCallbacks&, ServerInformation&) {
             c.audio_configuration = 0x0302;
         },
         "Invalid audio configuration specified\n"},
        {"packet size 15",
         [](StreamConfiguration& c, DecoderCallbacks&, ServerInformation&) { c.packet_size = 15; },
         "Invalid packet size specified\n"},
        {"pull renderer with submit",
         [](StreamConfiguration&, DecoderCallbacks& d, ServerInformation&) {
             d.capabilities = kCapabilityPullRenderer;
             d.submit_decode_unit = submit;
         },
         "CAPABILITY_PULL_RENDERER cannot be set with a submitDecodeUnit callback\n"},
        {"pull renderer and direct submit",
         [](StreamConfiguration&, DecoderCallbacks& d, ServerInformation&) {
             d.capabilities = kCapabilityPullRenderer | kCapabilityDirectSubmit;
         },
         "CAPABILITY_PULL_RENDERER and CAPABILITY_DIRECT_SUBMIT cannot be set together\n"},
        {"no codec modes",
         [](StreamConfiguration&, DecoderCallbacks&, ServerInformation& s) {
             s.server_codec_mode_support = 0;
         },
         "serverCodecModeSupport field in SERVER_INFORMATION must be set!\n"},
    };
    for (const Case& c : cases) {
        // Repairs the configuration fields the previous case spoiled and empties the log, which
        // matters because the first two cases expect the same line. SetUp leaves the decoder
        // alone, hence the reset below, and it does not repair the server either, so the case that
        // spoils the server has to stay last.
        SetUp();
        decoder = DecoderCallbacks{};
        c.spoil(config, decoder, server);
        EXPECT_EQ(start(), -1) << c.name;
        EXPECT_TRUE(events().empty()) << c.name;
        EXPECT_TRUE(logged(c.log)) << c.name;
    }
}

TEST_F(Lifecycle, AdjustsTheConfigurationBeforeTheStages) {
    config.packet_size = 1400;
    config.height = 1081;
    ASSERT_EQ(start(), 0);
    // The adjusted values are read from the connection's own configuration, which the stages work
    // with.
    EXPECT_EQ(connection_state().config.packet_size, 1392);
    EXPECT_EQ(connection_state().config.height, 1080);
    EXPECT_TRUE(logged("Encoder height must not be odd. Rounding 1081 to 1080\n"));
    stop_connection();

    struct Case {
        const char* app_version;
        bool keeps_rfi;
    };
    // At 3840x2160 the H.264 flag is dropped for a version ending in 0 and kept for one ending in
    // -1; the HEVC flag survives both.
    for (const Case c : {Case{"7.1.431.0", false}, Case{"7.1.431.-1", true}}) {
        server.app_version = c.app_version;
        config.width = 3840;
        config.height = 2160;
        decoder.capabilities = kCapabilityRfiH264 | kCapabilityRfiHevc;
        ASSERT_EQ(start(), 0);
        EXPECT_EQ((connection_state().decoder.capabilities & kCapabilityRfiH264) != 0, c.keeps_rfi)
            << c.app_version;
        EXPECT_NE(connection_state().decoder.capabilities & kCapabilityRfiHevc, 0u);
        stop_connection();
    }
}

// Port 0, a port above 65535, an empty or missing port and a null URL all fall back to 48010. The
// flag is what tells that fallback from a URL that really names 48010, as the IPv6 case does.
TEST(LifecycleRtspPort, TakenFromTheSessionUrl) {
    struct Case {
        const char* url;
        std::uint16_t port;
        bool parsed;
    };
    const Case cases[] = {
        {"rtsp://10.0.0.5:47010", 47010, true}, {"rtspenc://[fd00::2]:48010", 48010, true},
        {"rtsp://10.0.0.5:0", 48010, false},    {"rtsp://10.0.0.5:70000", 48010, false},
        {"rtsp://10.0.0.5", 48010, false},      {nullptr, 48010, false},
        {"rtsp://10.0.0.5:", 48010, false},
    };
    for (const Case& c : cases) {
        // Starts as true, so a failed parse has to clear it.
        bool parsed = true;
        EXPECT_EQ(rtsp_port_from_url(c.url, parsed), c.port) << (c.url ? c.url : "none");
        EXPECT_EQ(parsed, c.parsed) << (c.url ? c.url : "none");
    }
}

// Private and link-local hosts count as local and keep the packet size. Remote ones get 1184 over
// IPv6 and 1024 over IPv4; an IPv6 address behind NAT64 gets the IPv4 size.
TEST(LifecycleStreamingMode, AutomaticChoiceByHostAddress) {
    struct Case {
        const char* address;
        bool nat64;
        int mode;
        int packet_size;
    };
    const Case cases[] = {
        {"192.168.1.20", false, kStreamCfgLocal, 1392},
        {"fe80::1", false, kStreamCfgLocal, 1392},
        {"2001:db8::1", false, kStreamCfgRemote, 1184},
        {"203.0.113.7", false, kStreamCfgRemote, 1024},
        {"64:ff9b::a01:203", true, kStreamCfgRemote, 1024},
    };
    for (const Case& c : cases) {
        sockaddr_storage s{};
        if (std::strchr(c.address, ':')) {
            s.ss_family = AF_INET6;
            inet_pton(AF_INET6, c.address, &reinterpret_cast<sockaddr_in6&>(s).sin6_addr);
        } else {
            s.ss_family = AF_INET;
            inet_pton(AF_INET, c.address, &reinterpret_cast<sockaddr_in&>(s).sin_addr);
        }
        StreamConfiguration config{};
        config.streaming_remotely = kStreamCfgAuto;
        config.packet_size = 1392;
        apply_streaming_mode(s, c.nat64, config);
        EXPECT_EQ(config.streaming_remotely, c.mode) << c.address;
        EXPECT_EQ(config.packet_size, c.packet_size) << c.address;
    }
    // A mode the caller has already chosen is kept, and so is its packet size: 512 stays 512.
    StreamConfiguration fixed{};
    fixed.streaming_remotely = kStreamCfgRemote;
    fixed.packet_size = 512;
    sockaddr_storage any{};
    any.ss_family = AF_INET;
    apply_streaming_mode(any, false, fixed);
    EXPECT_EQ(fixed.packet_size, 512);
}

// Four threads report -100 to -103 at once. Any of them may win, so the test checks the count
// exactly but the code only against the lowest value.
TEST_F(Lifecycle, OnlyTheFirstTerminationReportIsDeliveredAndNoneDuringAStop) {
    ASSERT_EQ(start(), 0);
    std::vector<std::thread> reporters;
    for (int i = 0; i < 4; ++i)
        reporters.emplace_back(
            [i] { connection_state().listener.connection_terminated(-100 - i); });
    for (auto& t : reporters) t.join();
    // Delivery happens on a thread of its own, so it must be retired before the count is read.
    retire_termination_thread();
    EXPECT_EQ(g_terminations.load(), 1);
    EXPECT_GE(g_last_termination.load(), -103);
    stop_connection();

    ASSERT_EQ(start(), 0);
    stop_connection();
    async_terminate(-1);  // a stream thread still ending after the stop began
    retire_termination_thread();
    // The count was not reset for the second connection, so 1 means that this one delivered
    // nothing.
    EXPECT_EQ(g_terminations.load(), 1);
}
