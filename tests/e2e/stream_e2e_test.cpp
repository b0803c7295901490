// The stream commands in the real program with a test page: each answers, the phase starts
// idle, a target without a host is refused naming `target`, and a stop with nothing running
// stores the empty stopped phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "gui/x_session.h"

using ::testing::HasSubstr;

namespace {

const std::string kStreamPage =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-stream-page";

TEST(StreamCommands, AnswerInTheRealProgram) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::test::TempEnv env;
    pelsar::test::DesktopRun run(env, kStreamPage);
    ASSERT_EQ(run.wait_exit(), 0) << run.output() << run.log();
    const std::string log = run.log();
    SCOPED_TRACE(log);
    EXPECT_THAT(log, HasSubstr(R"( INFO ui: phase ok {"phase":"idle"})"));
    EXPECT_THAT(log, HasSubstr(R"( INFO ui: audio ok "unknown")"));
    EXPECT_THAT(log, HasSubstr(R"( INFO ui: metrics ok {"duration_s":0,"recent":{"fps":0,)"));
    EXPECT_THAT(log, HasSubstr(" INFO ui: start error \"invalid args `target` for command "
                               "`stream_start`: missing field `host`\""));
    EXPECT_THAT(log, HasSubstr(" INFO ui: stop ok null"));
    EXPECT_THAT(
        log,
        HasSubstr(
            R"( INFO ui: phase ok {"phase":"stopped","code":null,"reason":null,"frames":0,"bitrateKbps":null,"fullscreen":false})"));
}

}  // namespace
