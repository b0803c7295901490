// The stream's metrics read the round trip from the live connection, and nothing once it is
// stopped.
#include <gtest/gtest.h>

#include "media/metrics.h"
#include "stream_fixture.h"

namespace pelsar::stream {
namespace {

using std::chrono::milliseconds;

using StreamMetrics = testing::StreamFixture;

TEST_F(StreamMetrics, NetworkTimeFromTheLiveConnectionThenZeroAfterTheStop) {
    ASSERT_TRUE(start());
    engine->set_rtt(milliseconds(40));
    EXPECT_EQ(stream_metrics_snapshot(*manager).recent.network_ms, 20);
    engine->set_rtt(std::nullopt);  // the engine has no estimate: unknown
    EXPECT_EQ(stream_metrics_snapshot(*manager).recent.network_ms, 0);
    engine->set_rtt(milliseconds(40));
    EXPECT_EQ(stream_metrics_snapshot(*manager).recent.network_ms, 20);
    stop_stream(*manager, false, std::nullopt, std::nullopt);
    EXPECT_EQ(stream_metrics_snapshot(*manager).recent.network_ms, 0);
}

}  // namespace
}  // namespace pelsar::stream
