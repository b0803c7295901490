// The program's engine adapter against the fake streaming host: the engine's stage names as
// connecting phases, then live, and a termination sent by the host ends in stopped with the
// engine's code.
#include <gtest/gtest.h>

#include "connect.h"
#include "core/connection.h"
#include "fake_host.h"
#include "stream/manager.h"
#include "stream/tessaline_engine.h"
#include "stream_fixture.h"
#include "tessaline-common/engine_doubles.h"
#include "tessaline-common/fake_host_server.h"

namespace pelsar::stream {
namespace {

// Members are destroyed in reverse order, so the manager goes before the host it is connected to.
// The phase log and the journal are shared because the manager's callback and the sinks write to
// them while the test reads them.
struct EngineAdapter : ::testing::Test {
    std::unique_ptr<fakehost::FakeHost> host;
    std::shared_ptr<testing::PhaseLog> phases = std::make_shared<testing::PhaseLog>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<StreamManager> manager;

    void SetUp() override {
        fakehost::FakeHostConfig config;
        config.bind_address = "127.0.0.1";
        auto started = fakehost::FakeHost::start(config);
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        auto engine = tessaline_engine();
        ASSERT_TRUE(engine);
        StreamManagerParts parts = testing::fake_parts();
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = *engine;
        // Opens the connection straight into the manager's slot, with server information taken
        // from the fake host, so no launch or pairing step runs.
        parts.open_session = [this](const OpenRequest& r) {
            tessaline::StreamConfiguration settings;
            settings.width = 1280;
            settings.height = 720;
            settings.fps = 60;
            settings.bitrate_kbps = 10000;
            settings.packet_size = 1392;
            settings.supported_video_formats = 0x1;
            settings.refresh_rate_x100 = 6000;
            return connect_into_slot(r.manager, r.terminate,
                                     tessaline::fixtures::server_information_of(
                                         *host, {7, 1, 431, -1, tessaline::ServerType::Sunshine}),
                                     settings, std::make_unique<RecordingDecoder>(journal),
                                     std::make_unique<RecordingRenderer>(journal));
        };
        manager = std::make_shared<StreamManager>(std::move(parts));
    }
    // Runs even when an assertion ended SetUp early, hence the null check. The stream is stopped
    // before the termination thread is retired.
    void TearDown() override {
        if (manager) stop_stream(*manager, false, std::nullopt, std::nullopt);
        tessaline::core::retire_termination_thread();
    }
};

TEST_F(EngineAdapter, StageNamesThenLiveThenTheHostsTermination) {
    StreamTarget target;
    target.host = "127.0.0.1";
    ASSERT_TRUE(start_stream(manager, target, manager->capture_start_epoch()));
    const auto events = phases->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), R"({"phase":"live"})");
    std::vector<std::string> stages;
    // Collects the expected events by walking the stage numbers upwards and keeping those that
    // were logged. The comparison below then fails on a wrong order, a repeat or a foreign event:
    // a log with stage 3 before stage 2 yields 2, 3 here and does not match.
    for (int stage = 1; stage <= 12; ++stage) {
        const std::string name = tessaline::stage_name_string(stage);
        const std::string json = R"({"phase":"connecting","detail":")" + name + R"("})";
        if (std::find(events.begin(), events.end(), json) != events.end()) stages.push_back(json);
    }
    stages.push_back(R"({"phase":"live"})");
    EXPECT_EQ(events, stages);
    // Without this bound a log holding just the live phase would pass; at least four connecting
    // phases must come before it.
    EXPECT_GE(stages.size(), 5u);

    ASSERT_TRUE(host->wait_until([&] { return host->start_b_seen(); }));
    host->send_termination(0x80030023u, true);
    // The stopped phase comes from another thread, so it is polled for. The predicate reads the
    // phase log, not the host.
    ASSERT_TRUE(host->wait_until([&] {
        return phases->last() ==
               R"({"phase":"stopped","code":-102,"reason":"yayıncı açılır açılmaz kapattı","frames":0,"bitrateKbps":null,"fullscreen":false})";
    }));
    // No further wait here: the slot must be empty and the decoder released by the time the
    // stopped phase is logged.
    EXPECT_FALSE(manager->connection_slot()->occupied());
    EXPECT_TRUE(journal->has("released decoder"));
}

}  // namespace
}  // namespace pelsar::stream
