/*
 * Starts connections through start_stream_connection with recording doubles as the application's
 * objects, and checks the results, the order of the reports and the release of those objects. A
 * start either runs the real stages against a port of the fake host that cannot negotiate, or runs
 * on an idle stage table and so stays up without a network. The doubles write into a journal
 * shared with the test, which stays readable after they are destroyed. The stage table, the bridge
 * slots and the termination thread are reached through free functions and outlive a test, so the
 * fixture must put them back.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "core/connection.h"
#include "engine_doubles.h"
#include "fake_host.h"
#include "stream/bridges.h"
#include "stream/instance.h"

using namespace tessaline;
using Kind = StreamConnectionError::Kind;

namespace {

struct Binding : ::testing::Test {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<StreamInstance> instance = get_stream_instance();
    std::unique_ptr<pelsar::fakehost::FakeHost> host;
    ServerInformation server;
    StreamConfiguration config;
    // Empty until use_idle_stages swaps the table, which tells TearDown whether there is anything
    // to put back.
    std::optional<core::StageTable> previous_table;

    // A failed ASSERT here skips the test body, but TearDown still runs; it copes because
    // previous_table is then empty.
    void SetUp() override {
        auto started = pelsar::fakehost::FakeHost::start({});
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        server.address = host->address();
        server.server_version = {7, 1, 431, -1, ServerType::Sunshine};
        server.gfe_version = host->config().gfe_version;
        server.server_codec_mode_support = 0x1;
        // Four different bytes, so a wrong byte order would show in the input IV that a later test
        // compares.
        server.remote_input_key_id = 0x01020304;
        config.width = 1280;
        config.height = 720;
        config.fps = 60;
        config.bitrate_kbps = 10000;
        config.packet_size = 1392;
        config.streaming_remotely = 0;
        config.audio_channel_count = 6;
        config.audio_channel_mask = 0x3F;
        config.supported_video_formats = 0x1;
    }
    // Runs after a failed ASSERT too, so the next test doesn't inherit idle stages. The
    // termination test has already retired the thread itself, so retiring must work twice in a
    // row.
    void TearDown() override {
        if (previous_table) core::exchange_stage_table(*previous_table);
        core::retire_termination_thread();
    }
    // Stages that all complete without doing anything: a running connection without a network.
    void use_idle_stages() { previous_table = core::exchange_stage_table(core::StageTable{}); }

    std::shared_ptr<RecordingCallbacks> callbacks() {
        return std::make_shared<RecordingCallbacks>(journal);
    }
    // One callbacks object fills both the listener and the handler role, so it is destroyed only
    // when both references are gone. A test that passes its own object must also give up its own
    // reference before it looks for "released callbacks".
    tl::expected<StreamConnection, StreamConnectionError> start(
        std::shared_ptr<RecordingCallbacks> c = nullptr) {
        if (!c) c = callbacks();
        return start_stream_connection(instance, server, config, c, c,
                                       std::make_unique<RecordingDecoder>(journal),
                                       std::make_unique<RecordingRenderer>(journal));
    }
    // Looks in the journal that is current now, so a test that replaces the journal must do so
    // before start() hands it to the doubles.
    void all_released() {
        EXPECT_TRUE(journal->has("released callbacks"));
        EXPECT_TRUE(journal->has("released decoder"));
        EXPECT_TRUE(journal->has("released renderer"));
        EXPECT_TRUE(bridge::slots_empty());
    }
};

}  // namespace

TEST(BindingValues, ErrorTextsAndDebugForms) {
    struct Case {
        StreamConnectionError error;
        const char* text;
        const char* debug;
    };
    // Texts are compared letter for letter, spelling included. The explicit length 3 keeps the
    // part after the nul; the debug form gives the nul's position 1 and then the bytes in decimal:
    // 97, 0, 98.
    const Case cases[] = {
        {StreamConnectionError::of(Kind::InstanceAquire), "couldn't aquire an instance",
         "InstanceAquire"},
        {StreamConnectionError::of(Kind::ConnectionAlreadyExists), "a connection is already active",
         "ConnectionAlreadyExists"},
        {StreamConnectionError::of(Kind::NotSupportedOnHost),
         "the host doesn't support this feature", "NotSupportedOnHost"},
        {StreamConnectionError::event_send(-2), "an error happened whilst sending an event",
         "EventSendError(-2)"},
        {StreamConnectionError::of(Kind::ENetRequired),
         "this call requires a GFE version which uses ENet", "ENetRequired"},
        {StreamConnectionError::nul_in_text(1, std::string("a\0b", 3)),
         "a string contained a nul byte which is not allowed in c strings",
         "StringNulError(NulError(1, [97, 0, 98]))"},
        {StreamConnectionError::of(Kind::ConnectionFailed), "couldn't establish a connection",
         "ConnectionFailed"},
        {StreamConnectionError::of(Kind::NotPaired), "the client is not paired", "NotPaired"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// Zero is the one success here. -5501 gets a kind of its own, while other results keep their
// number inside the error, positive ones such as 2 included.
TEST(BindingValues, InputResultsAndVersionText) {
    EXPECT_TRUE(map_input_result(0));
    struct Case {
        int result;
        StreamConnectionError error;
    };
    const Case cases[] = {
        {-5501, StreamConnectionError::of(Kind::NotSupportedOnHost)},
        {-2, StreamConnectionError::event_send(-2)},
        {-1, StreamConnectionError::event_send(-1)},
        {2, StreamConnectionError::event_send(2)},
    };
    for (const Case& c : cases) EXPECT_EQ(map_input_result(c.result).error(), c.error) << c.result;

    // The four numbers are joined with dots and keep their sign, so a fourth part of -1 gives
    // "7.1.431.-1". The server type leaves no trace in the text.
    EXPECT_EQ(app_version_text({7, 1, 431, -1, ServerType::Sunshine}), "7.1.431.-1");
    EXPECT_EQ(app_version_text({3, 23, 0, 74, ServerType::NvidiaGameStream}), "3.23.0.74");
    EXPECT_EQ(launch_query_parameters(), "&corever=1");
    // Stage 4 is the one that the host tests below see fail, as "failed 4" and an error number.
    EXPECT_EQ(stage_name_string(4), "RTSP handshake");
    EXPECT_EQ(stage_name_string(11), "input stream establishment");
    EXPECT_NE(debug_text(OpusMultistreamConfig{48000, 2, 1, 1, 240, {0, 1}})
                  .find("samples_per_frame: 240"),
              std::string::npos);
}

TEST_F(Binding, HostThatCannotNegotiateFailsTheRtspStageAndReleasesEverything) {
    struct Case {
        const char* host;
        std::uint16_t port;
        std::vector<std::string>
            failures;  // a refused connection keeps the number the host side knows
    };
    const Case cases[] = {
        {"refusing", host->unreachable_port(), {"failed 4 10061"}},
        // Closed before or after the request was read: an empty reply, or a reset.
        {"accepting and closing", host->closing_port(), {"failed 4 -1", "failed 4 10054"}},
    };
    for (const Case& c : cases) {
        // Entries are never removed from a journal, so a fresh one per case keeps the first case's
        // reports from satisfying the second.
        journal = std::make_shared<Journal>();
        server.rtsp_session_url = host->rtsp_session_url(c.port);
        const auto result = start();
        ASSERT_FALSE(result) << c.host;
        EXPECT_EQ(result.error().kind(), Kind::ConnectionFailed) << c.host;
        EXPECT_TRUE(journal->has("complete 2")) << c.host;
        // One match is enough, because the closing port may produce either of its two outcomes.
        EXPECT_TRUE(std::any_of(c.failures.begin(), c.failures.end(), [&](const auto& f) {
            return journal->has(f);
        })) << c.host;
        // Stage 5 must not begin once stage 4 has failed.
        EXPECT_FALSE(journal->has("starting 5")) << c.host;
        // The completed stages are undone last-first.
        const int audio = journal->log_index("Cleaning up audio stream...");
        // Checked before the order: a missing line has index -1, and the comparison below would
        // then pass for any platform line that was found.
        EXPECT_GE(audio, 0) << c.host;
        EXPECT_GT(journal->log_index("Cleaning up platform..."), audio) << c.host;
        EXPECT_GE(journal->log_index("WLANAPI is not supported on this OS"), 0) << c.host;
        all_released();
    }
}

// Two promises fix the interleaving: the first start parks in stage 2, the second is tried and
// refused, and only then may the first go on to its own failure.
TEST_F(Binding, SecondStartWhileOneRunsIsRefusedAndLeavesTheFirstAlone) {
    server.rtsp_session_url = host->rtsp_session_url(host->unreachable_port());
    std::promise<void> in_stage, second_done;
    auto first_callbacks = callbacks();
    // Holding this callback holds the first start in its stage. The waited flag lets it act once,
    // since a second set_value or get_future on the same promise would throw.
    first_callbacks->on_stage_starting = [&, waited = false](int stage) mutable {
        if (stage != 2 || waited) return;
        waited = true;
        in_stage.set_value();
        second_done.get_future().wait();
    };
    // The callbacks are moved into the thread and on into start(), so the test keeps no reference
    // that would delay their release.
    std::thread first([&, c = std::move(first_callbacks)]() mutable {
        const auto r = start(std::move(c));
        EXPECT_EQ(r.error().kind(), Kind::ConnectionFailed);
    });
    in_stage.get_future().wait();

    // A separate journal tells the refused start's releases from those of the running one.
    auto other = std::make_shared<Journal>();
    auto other_callbacks = std::make_shared<RecordingCallbacks>(other);
    const auto second = start_stream_connection(
        instance, server, config, other_callbacks, other_callbacks,
        std::make_unique<RecordingDecoder>(other), std::make_unique<RecordingRenderer>(other));
    // Without this the test's own reference would keep the object alive and no release would be
    // recorded.
    other_callbacks.reset();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), Kind::ConnectionAlreadyExists);
    EXPECT_TRUE(other->has("released callbacks"));  // the refused start's objects are dropped
    EXPECT_TRUE(other->has("released decoder"));
    EXPECT_FALSE(journal->has("released callbacks"));  // the running start's stay installed
    // Must come after the check above: once let go, the first start fails and releases its
    // callbacks too.
    second_done.set_value();
    first.join();
    EXPECT_TRUE(journal->has("failed 4 10061"));
    all_released();
}

TEST_F(Binding, NulInATextIsRefusedAndTheNextStartProceeds) {
    struct Case {
        void (*spoil)(ServerInformation&);
        std::size_t position;
    };
    const Case cases[] = {
        {[](ServerInformation& s) { s.address = std::string("127.0.0.1\0x", 11); }, 9},
        {[](ServerInformation& s) { s.gfe_version = std::string("\0", 1); }, 0},
        {[](ServerInformation& s) { s.rtsp_session_url = std::string("rtsp://h\0:1", 11); }, 8},
    };
    for (const Case& c : cases) {
        // The copy is put back after each case, so exactly one text is bad at a time.
        ServerInformation good = server;
        c.spoil(server);
        const auto result = start();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), Kind::StringNulError);
        EXPECT_EQ(result.error().nul_position(), c.position);
        // The refusal comes before the first stage, so there is no stage to undo.
        EXPECT_FALSE(journal->has("starting 1"));
        all_released();
        server = good;
    }
    // A refused start must not leave the instance taken, or this one would end in
    // ConnectionAlreadyExists.
    use_idle_stages();
    auto next = start();
    ASSERT_TRUE(next) << next.error().debug();
    next->stop();
}

TEST_F(Binding, RunningConnectionCarriesTheConvertedSettings) {
    use_idle_stages();
    auto connection = start();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(journal->has("started"));
    const core::ConnectionState& state = core::connection_state();
    // The mask sits in the upper 16 bits, the channel count in the next byte and 0xCA in the
    // lowest: 0x3F and 6 channels give 0x003F06CA.
    EXPECT_EQ(state.config.audio_configuration, 0x003F06CAu);
    // The key id 0x01020304 is laid down with its highest byte first, and the other twelve bytes
    // are zero.
    const std::uint8_t iv[16] = {1, 2, 3, 4};
    EXPECT_EQ(0, std::memcmp(state.config.remote_input_aes_iv, iv, 16));
    EXPECT_EQ(state.host_version.fourth, -1);
    EXPECT_EQ(state.host_version.patch, 431);
    EXPECT_EQ(connection->server_version().patch, 431);

    // No input stream and no reliable-UDP peer run without the streams.
    EXPECT_EQ(connection->send_scroll(-1).error(), StreamConnectionError::event_send(-2));
    EXPECT_EQ(connection->estimated_rtt().error().kind(), Kind::ENetRequired);
    connection->stop();
    // The same call gave ENetRequired while the connection ran, so the error kind shows whether a
    // handle is still live.
    EXPECT_EQ(connection->estimated_rtt().error().kind(), Kind::ConnectionFailed);
    all_released();
    connection->stop();  // a second stop does nothing
}

// The stopped handle is moved into a scope of its own, so that its destructor runs while the newer
// connection is up. It must leave the newer connection's slots and callbacks alone.
TEST_F(Binding, StaleHandleDoesNotStopANewerConnection) {
    use_idle_stages();
    auto first = start();
    ASSERT_TRUE(first);
    first->stop();

    auto newer_journal = std::make_shared<Journal>();
    auto newer_callbacks = std::make_shared<RecordingCallbacks>(newer_journal);
    auto newer = start_stream_connection(instance, server, config, newer_callbacks, newer_callbacks,
                                         std::make_unique<RecordingDecoder>(newer_journal),
                                         std::make_unique<RecordingRenderer>(newer_journal));
    newer_callbacks.reset();
    ASSERT_TRUE(newer);
    { StreamConnection stale = std::move(*first); }  // dropped while the newer one runs
    EXPECT_FALSE(newer_journal->has("released callbacks"));
    EXPECT_FALSE(bridge::slots_empty());
    // ENetRequired means still running; a stopped connection would answer ConnectionFailed.
    EXPECT_EQ(newer->estimated_rtt().error().kind(), Kind::ENetRequired);
    newer->stop();
    EXPECT_TRUE(newer_journal->has("released callbacks"));
}

TEST_F(Binding, TerminationHandlerMayStopTheConnectionFromInsideTheReport) {
    use_idle_stages();
    // The handler has to exist before the connection it stops, so both share an optional that is
    // filled after start() returns.
    auto shared_connection = std::make_shared<std::optional<StreamConnection>>();
    std::promise<void> handled;
    auto c = callbacks();
    c->on_terminated = [shared_connection, &handled](int) {
        (*shared_connection)->stop();
        // Reached only after stop() has returned, so a ready future proves that stopping from
        // inside the handler doesn't deadlock.
        handled.set_value();
    };
    auto connection = start(c);
    c.reset();
    ASSERT_TRUE(connection);
    // Has to happen before the report below, or the handler would dereference an empty optional.
    shared_connection->emplace(std::move(*connection));

    // A stream thread reports the end of the stream.
    std::thread reporter([] { core::connection_state().listener.connection_terminated(-100); });
    // The join shows only that the report returned; the handler is awaited through the promise.
    reporter.join();
    auto done = handled.get_future();
    // The wait is bounded, so a deadlock fails the test with a message instead of hanging the run.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "stop deadlocked";
    // The promise is set inside connection_terminated, so the callbacks may still be in use when
    // the wait ends. The release checks below rely on that call having finished.
    core::retire_termination_thread();
    EXPECT_TRUE(journal->has("terminated -100"));
    all_released();
    EXPECT_FALSE(instance->active);
}
