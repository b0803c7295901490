// A whole stream from /serverinfo to video: the fake host's HTTP side joined with its streaming
// side (each launch or resume starts the streaming side with that launch's input keys), the real
// engine, the real session opening and pairing, and a sink that decodes with FFmpeg into the
// metrics.
#include <gtest/gtest.h>

#include <atomic>

#include "core/connection.h"
#include "decoding_sink.h"
#include "joined_host.h"
#include "stream/session.h"
#include "stream/tessaline_engine.h"
#include "stream_fixture.h"
#include "tessaline-common/host/log_capture.h"

namespace pelsar::stream {
namespace {

// Runs a complete stream on one loopback address: opening, pairing, launch, streaming and
// decoding. The manager gets the real engine and session functions, while its remaining services
// come from the test fakes. One phase log links both sides, since the manager records its phases
// there and the host's PIN hook searches it for the PIN. The sink feeds decoded pictures into the
// metrics, which tell the test that video really arrived. The test then stops and starts again to
// check the warm path.
constexpr const char* kAddress = "127.66.0.5";

struct JoinedSession : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelsar-joined-" + std::to_string(::getpid()));
    testing::JoinedHost host;
    std::shared_ptr<testing::PhaseLog> phases = std::make_shared<testing::PhaseLog>();
    std::shared_ptr<StreamManager> manager;
    StreamTarget target;

    void SetUp() override {
        // The name holds only the process id, which the system may reuse, so files left by an
        // earlier run are removed before they can pass for an existing pairing.
        std::filesystem::remove_all(dir);
        // The host has to run before the target is filled in, because its HTTP port is known only
        // once it has started.
        host.start(kAddress, phases);
        target.host = kAddress;
        target.port = host.http->http_port();
        target.width = 1280;
        target.height = 720;

        auto services = std::make_shared<testing::FakeServices>();
        services->video = [](std::shared_ptr<MetricsCollector> metrics) -> VideoDecoderResult {
            return std::make_unique<testing::DecodingSink>(std::move(metrics));
        };
        StreamManagerParts parts = testing::fake_parts(services);
        parts.stream_dir = dir;
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = *tessaline_engine();
        auto sessions = host_session_parts();
        parts.open_session = std::move(sessions.open_session);
        parts.pair_with_pin = std::move(sessions.pair_with_pin);
        parts.end_host_session = std::move(sessions.end_host_session);
        manager = std::make_shared<StreamManager>(std::move(parts));
    }
    void TearDown() override {
        // The order matters: the stream is stopped first, then the termination thread is retired,
        // and the directory is removed when the stream no longer uses it.
        stop_stream(*manager, false, std::nullopt, std::nullopt);
        tessaline::core::retire_termination_thread();
        std::filesystem::remove_all(dir);
    }
    tl::expected<void, StreamError> start() {
        // The epoch is captured anew for each start, so an earlier stop does not make this one
        // look abandoned.
        return start_stream(manager, target, manager->capture_start_epoch());
    }
    // Pictures decoded by the sink, as the metrics collector counted them.
    bool wait_frames(std::uint64_t at_least) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (manager->metrics()->decoded() < at_least &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The counter is read once more after the loop, so pictures that arrive right at the 30
        // second deadline still count.
        return manager->metrics()->decoded() >= at_least;
    }
};

TEST_F(JoinedSession, UnpairedStartPairsGoesLiveAndPicturesArriveThenAWarmRestart) {
    LogCapture logs;
    auto r = start();
    ASSERT_TRUE(r) << r.error().text();
    const auto events = phases->events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], R"({"phase":"connecting","detail":"makine bilgisi"})");
    EXPECT_EQ(events[1].rfind(R"({"phase":"pairing","pin":")", 0), 0u);
    EXPECT_EQ(events[2], R"({"phase":"connecting","detail":"makine bilgisi"})");
    EXPECT_EQ(events[3], R"({"phase":"connecting","detail":"oturum açılıyor"})");
    // The number of connecting steps is left open. Writing i + 1 < size excludes the last event,
    // which must be the live phase, without subtracting from an unsigned size.
    for (std::size_t i = 4; i + 1 < events.size(); ++i)
        EXPECT_EQ(events[i].rfind(R"({"phase":"connecting","detail":")", 0), 0u) << events[i];
    EXPECT_EQ(events.back(), R"({"phase":"live"})");
    EXPECT_TRUE(wait_frames(5));
    bool full = false;
    for (const auto& e : logs.events())
        full = full || (e.message.rfind("stream canlı: ", 0) == 0 &&
                        e.message.find("tam kurulum") != std::string::npos);
    EXPECT_TRUE(full);

    stop_stream(*manager, false, std::nullopt, std::nullopt);
    // The stop counts the pictures the sink decoded.
    const StreamPhase after = manager->current_phase();
    // get_if returns a pointer into its argument, so the phase is first copied into a local that
    // outlives the checks.
    const auto* stopped = std::get_if<phase::Stopped>(&after);
    ASSERT_TRUE(stopped);
    EXPECT_GE(stopped->frames, 5u);
    EXPECT_LE(stopped->frames, manager->metrics()->decoded());  // read just before the stop
    r = start();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(wait_frames(5));
    bool warm = false;
    for (const auto& e : logs.events())
        warm = warm || (e.message.rfind("stream canlı: ", 0) == 0 &&
                        e.message.find("sıcak geçiş") != std::string::npos);
    EXPECT_TRUE(warm);
    // The launch callback appends to the keys under this mutex, so the test takes it before
    // reading them.
    std::lock_guard lock(host.mutex);
    ASSERT_EQ(host.launch_keys.size(), 2u);
    // One entry comes from the first launch and one from the warm restart; reusing the old input
    // keys would make them equal.
    EXPECT_NE(host.launch_keys[0], host.launch_keys[1]);
}

}  // namespace
}  // namespace pelsar::stream
