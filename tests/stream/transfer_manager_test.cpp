// The side channel under the stream manager over the fake engine: a successful start brings it
// up, a stop retires it, with the program's own transfer services.
#include "channel_services.h"
#include "connect.h"
#include "fake_engine.h"
#include "stream/manager.h"
#include "transfer/transfer_fixture.h"

using namespace pelsar;
using namespace pelsar::stream;

namespace {

// Builds a StreamManager whose engine, pairing and session calls are fakes while the transfer
// services come from the base fixture, so the side channel runs its real code against the test
// agent.
class TransferUnderManager : public test::TransferTest {
  protected:
    std::shared_ptr<StreamManager> build_manager() {
        StreamManagerParts parts = stream::testing::fake_parts(
            std::make_shared<stream::testing::ChannelServices>(transfer_));
        parts.stream_dir = root_ / "stream";
        parts.engine = engine_;
        // Connects straight into the manager's slot with the request's own manager and terminate
        // handles, skipping the work of opening a session with a host.
        parts.open_session = [](const OpenRequest& r) -> tl::expected<void, StreamError> {
            return connect_into_slot(r.manager, r.terminate, {}, {}, nullptr, nullptr);
        };
        parts.pair_with_pin = [](const PairRequest&) -> tl::expected<void, StreamError> {
            return {};
        };
        parts.end_host_session = [](const std::filesystem::path&,
                                    const StreamTarget&) -> tl::expected<void, std::string> {
            return {};
        };
        return std::make_shared<StreamManager>(std::move(parts));
    }

    // The fixture keeps its own reference because the test joins the engine after the manager has
    // stopped the stream.
    std::shared_ptr<stream::testing::FakeEngine> engine_ =
        std::make_shared<stream::testing::FakeEngine>();
};

}  // namespace

TEST_F(TransferUnderManager, StartBringsTheChannelUpAndStopRetiresIt) {
    LogCapture log;
    auto& agent = start_agent({});
    auto manager = build_manager();
    StreamTarget target;
    target.host = address_;
    ASSERT_TRUE(stream::start_stream(manager, target, manager->capture_start_epoch()));
    // Polled, because a successful start does not mean that the channel has already finished
    // connecting.
    ASSERT_TRUE(test::eventually([&] { return transfer_.connected(); }));
    EXPECT_EQ(agent.connections(), 1);

    stream::stop_stream(*manager, false, std::nullopt, std::nullopt);
    // Checked without polling: the connection must already be gone when stop_stream returns. The
    // manager's thread and the agent's end may take a moment longer, so those two checks wait.
    EXPECT_FALSE(transfer_.connected());
    // The manager's channel thread saw its stream go.
    EXPECT_TRUE(test::eventually([&] { return manager->threads_running() == 0; }));
    EXPECT_TRUE(
        agent.wait_until([](const auto& a) { return !a.connected(); }, std::chrono::seconds(1)));
    // A stop that was asked for must not be logged as a channel that closed by itself.
    EXPECT_FALSE(log.has_message("pano kanalı kapandı"));
    engine_->join();
}
