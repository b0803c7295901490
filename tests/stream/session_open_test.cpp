// The whole opening over the fake host's HTTP side and the fake engine: an unpaired start pairs
// and goes live, the next start takes the warm path with one forced resume and new input keys,
// a refused resume falls back to a new client, and a stop with end of session cancels.
#include <gtest/gtest.h>

#include "fake_engine.h"
#include "fake_http_host.h"
#include "stream/session.h"
#include "stream_fixture.h"
#include "tessaline-common/host/log_capture.h"

namespace pelsar::stream {
namespace {

using pelsar::fakehost::FakeHttpHost;

// Tests the choice between a full setup, a warm restart and an abandoned opening by looking at the
// requests that reach the host. The manager combines the real session functions with a fake
// engine, so no video is needed. Phases go from the manager into a shared log, where the host's
// PIN hook finds the PIN, so the log has to be in place before the first start. Whether a start
// was full or warm is read from the log line written when the stream goes live, and the recorded
// requests confirm it.
struct SessionOpening : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pelsar-open-" + std::to_string(::getpid()));
    std::unique_ptr<FakeHttpHost> host = *FakeHttpHost::start({});
    std::shared_ptr<testing::FakeEngine> engine = std::make_shared<testing::FakeEngine>();
    std::shared_ptr<testing::PhaseLog> phases = std::make_shared<testing::PhaseLog>();
    std::shared_ptr<StreamManager> manager;
    StreamTarget target;

    void SetUp() override {
        std::filesystem::remove_all(dir);
        target.host = "127.0.0.1";
        target.port = host->http_port();
        StreamManagerParts parts = testing::fake_parts();
        parts.stream_dir = dir;
        parts.emit_phase = [log = phases](const StreamPhase& p) { log->record(p); };
        parts.engine = engine;
        auto sessions = host_session_parts();
        parts.open_session = std::move(sessions.open_session);
        parts.pair_with_pin = std::move(sessions.pair_with_pin);
        parts.end_host_session = std::move(sessions.end_host_session);
        manager = std::make_shared<StreamManager>(std::move(parts));
        // The PIN reaches the host from the recorded pairing phase.
        host->set_pin_hook([log = phases]() -> std::optional<std::string> {
            // The phases are stored as JSON text. The searched key is seven characters long, so
            // the PIN starts at `at` + 7 and takes four characters. The first match wins, which is
            // enough while a test pairs only once.
            for (const auto& e : log->events()) {
                const auto at = e.find(R"("pin":")");
                if (at != std::string::npos) return e.substr(at + 7, 4);
            }
            return std::nullopt;
        });
    }
    void TearDown() override {
        // The stream is stopped before the engine is joined, and the directory goes last, when
        // neither should still need it.
        stop_stream(*manager, false, std::nullopt, std::nullopt);
        engine->join();
        std::filesystem::remove_all(dir);
    }
    tl::expected<void, StreamError> start() {
        return start_stream(manager, target, manager->capture_start_epoch());
    }
    std::vector<fakehost::RecordedRequest> requests_to(std::string_view path) {
        std::vector<fakehost::RecordedRequest> out;
        for (auto& r : host->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    // The capture gathers lines for as long as it lives, so a match may come from any start since
    // it was created.
    static bool logged_mode(const LogCapture& logs, std::string_view mode) {
        for (const auto& e : logs.events())
            if (e.message.rfind("stream canlı: ", 0) == 0 &&
                e.message.find(mode) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(SessionOpening, UnpairedStartPairsThenWarmRestartResumesWithNewKeys) {
    LogCapture logs;
    ASSERT_TRUE(start());
    const auto events = phases->events();
    // The eight events are the host query, the pairing, the repeated host query, the opening,
    // three engine steps and the live phase. The query appears twice because opening begins again
    // once pairing is done.
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0], R"({"phase":"connecting","detail":"makine bilgisi"})");
    EXPECT_EQ(events[1].rfind(R"({"phase":"pairing","pin":")", 0), 0u);
    EXPECT_NE(events[1].find(R"(","host":"127.0.0.1"})"), std::string::npos);
    EXPECT_EQ(events[2], R"({"phase":"connecting","detail":"makine bilgisi"})");
    EXPECT_EQ(events[3], R"({"phase":"connecting","detail":"oturum açılıyor"})");
    EXPECT_EQ(events[4], R"({"phase":"connecting","detail":"name resolution"})");
    EXPECT_EQ(events[7], R"({"phase":"live"})");
    EXPECT_TRUE(logged_mode(logs, "tam kurulum"));
    EXPECT_TRUE(std::filesystem::exists(host_certificate_path(dir, target.host)));
    ASSERT_EQ(requests_to("/launch").size(), 1u);

    // Passing false leaves the session open on the host, which is what allows the next start to
    // resume it. The stop at the end passes true and must send exactly one cancel.
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged_mode(logs, "sıcak geçiş"));
    const auto launches = requests_to("/launch");
    const auto resumes = requests_to("/resume");
    ASSERT_EQ(resumes.size(), 1u);
    // New input keys are expected even though the host session is the same, so both the key and
    // its id must differ from the launch.
    EXPECT_NE(*resumes[0].value("rikey"), *launches[0].value("rikey"));
    EXPECT_NE(*resumes[0].value("rikeyid"), *launches[0].value("rikeyid"));

    stop_stream(*manager, true, std::nullopt, std::nullopt);
    EXPECT_EQ(requests_to("/cancel").size(), 1u);
}

TEST_F(SessionOpening, RefusedResumeFallsBackToANewClient) {
    ASSERT_TRUE(start());
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    fakehost::Fault refuse;
    // The refusal sits in the body: the status is still 200, and only the resume value of 0 says
    // no. Code that checked the status alone would take this for success.
    refuse.body = R"(<root status_code="200"><resume>0</resume></root>)";
    host->set_fault("/resume", refuse);
    host->set_current_game(0);  // the host's session ended meanwhile
    // Created after the first start on purpose, since that start also logged a full setup and
    // would satisfy the check below by itself.
    LogCapture logs;
    ASSERT_TRUE(start());
    EXPECT_TRUE(logged_mode(logs, "tam kurulum"));
    EXPECT_FALSE(logged_mode(logs, "sıcak geçiş"));
    // The fallback has to leave a usable client in the cache, so that a later start can be warm
    // again.
    EXPECT_TRUE(manager->cached_host_client(target.host));
    // The count includes the launch of the first start, so two means that the fallback sent
    // exactly one.
    EXPECT_EQ(requests_to("/launch").size(), 2u);
}

TEST_F(SessionOpening, AbandonedBeforeTheLaunchSendsNoLaunch) {
    // The epoch is captured before the counter advances, so it is already out of date when the
    // opening begins. open_session is called directly, because start() would capture a current
    // one.
    const EpochCapture epoch = manager->capture_start_epoch();
    manager->advance_start_epoch();
    EXPECT_EQ(open_session(OpenRequest{*manager, target, {}, epoch}).error().kind(),
              StreamErrorKind::Abandoned);
    EXPECT_TRUE(requests_to("/launch").empty());
    EXPECT_TRUE(requests_to("/resume").empty());
}

}  // namespace
}  // namespace pelsar::stream
