// The stream commands in the real program with a test page: each answers, the phase starts
// idle, a target without a host is refused naming `target`, and a stop with nothing running
// stores the empty stopped phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "fake_http_host.h"
#include "gui/x_session.h"

using ::testing::HasSubstr;

namespace {

const std::string kStreamPage =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-stream-page";

TEST(StreamCommands, AnswerInTheRealProgramAndPairWithAHost) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::test::TempEnv env;
    // The host the page starts against, on an address of this test's own and the default port.
    pelsar::fake_host::HttpHostConfig config;
    config.bind_address = "127.77.1.9";
    config.http_port = 47989;
    auto host = pelsar::fake_host::FakeHttpHost::start(config);
    ASSERT_TRUE(host) << host.error();
    const std::filesystem::path record =
        env.root() / "data" / "com.pelsar.desktop" / "stream" / "hosts" / "127.77.1.9.crt";
    std::atomic<bool> record_seen{false};
    pelsar::test::DesktopRun run(env, kStreamPage);
    (*host)->set_pin_hook([&]() -> std::optional<std::string> {
        for (int i = 0; i < 200; ++i) {
            const std::string log = run.log();
            const auto at = log.find(" INFO ui: pin ");
            if (at != std::string::npos) return log.substr(at + 14, 4);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return std::nullopt;
    });
    std::atomic<bool> ended{false};
    std::thread watch([&] {
        while (!ended && !record_seen) {
            record_seen = std::filesystem::exists(record);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const int code = run.wait_exit();
    ended = true;
    watch.join();
    ASSERT_EQ(code, 0) << run.output() << run.log();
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
    EXPECT_THAT(log, HasSubstr(" for 127.77.1.9\n"));
    EXPECT_THAT(log, HasSubstr(" INFO ui: paired start "));
    EXPECT_THAT(log, HasSubstr(" INFO ui: forget session ok null\n"));
    EXPECT_THAT(log, HasSubstr(" INFO ui: forget host ok null\n"));
    EXPECT_THAT(log, HasSubstr("eşleştirme başladı: 127.77.1.9 (PIN makinede girilecek)"));
    // The record was stored by the pairing, then removed by stream_forget_host.
    EXPECT_TRUE(record_seen);
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
