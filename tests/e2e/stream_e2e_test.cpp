// The stream commands in the real program with a test page: each answers, the phase starts
// idle, a target without a host is refused naming `target`, and a stop with nothing running
// stores the empty stopped phase. A stream the host ends is followed by an orderly exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/desktop_run.h"
#include "app/test_env.h"
#include "fake_host.h"
#include "fake_http_host.h"
#include "gui/x_session.h"

using ::testing::HasSubstr;

namespace {

const std::string kStreamPage =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-stream-page";
const std::string kHostEndedPage =
    std::string(PELSAR_BINARY_DIR) + "/tests/e2e/pelsar-desktop-host-ended-page";

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The PIN the page logged with the pairing phase.
std::optional<std::string> logged_pin(const pelsar::test::DesktopRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = run.log();
        const auto at = log.find(" INFO ui: pin ");
        if (at != std::string::npos) return log.substr(at + 14, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

TEST(StreamCommands, AnswerInTheRealProgramAndPairWithAHost) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::test::TempEnv env;
    // The host the page starts against, on an address of this test's own and the default port.
    pelsar::fakehost::HttpHostConfig config;
    config.bind_address = "127.77.1.9";
    config.http_port = 47989;
    // The case is about the commands and the pairing, not a stream: the launch after the pairing
    // is refused at once, where a session address with nothing behind it would keep the start
    // retrying the RTSP connection for ten seconds.
    config.on_launch = [](const std::array<std::uint8_t, 16>&,
                          std::uint32_t) -> std::optional<std::string> { return std::nullopt; };
    auto host = pelsar::fakehost::FakeHttpHost::start(config);
    ASSERT_TRUE(host) << host.error();
    const std::filesystem::path record =
        env.root() / "data" / "com.pelsar.desktop" / "stream" / "hosts" / "127.77.1.9.crt";
    std::atomic<bool> record_seen{false};
    pelsar::test::DesktopRun run(env, kStreamPage);
    (*host)->set_pin_hook([&] { return logged_pin(run); });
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
    // Paired, then the launch refused by the host.
    EXPECT_THAT(log, HasSubstr(" INFO ui: paired start error \"oturum başlatılamadı: "));
    EXPECT_THAT(log, HasSubstr("the streaming side did not start"));
    EXPECT_THAT(log, HasSubstr(" INFO ui: forget session ok null\n"));
    EXPECT_THAT(log, HasSubstr(" INFO ui: forget host ok null\n"));
    EXPECT_THAT(log, HasSubstr("eşleştirme başladı: 127.77.1.9 (PIN makinede girilecek)"));
    // The record was stored by the pairing, then removed by stream_forget_host.
    EXPECT_TRUE(record_seen);
    EXPECT_FALSE(std::filesystem::exists(record));
}

// The host ends a live stream (its termination message), the page then asks for the exit: the
// program leaves with 0, and its next start finds no crash to report.
TEST(StreamCommands, AnExitAfterTheHostEndedTheStreamIsOrderly) {
    pelsar::testing::XSession x;
    ASSERT_TRUE(x.ok()) << x.error();
    pelsar::test::TempEnv env;
    constexpr const char* kAddress = "127.77.2.9";
    std::mutex streaming_mutex;
    std::unique_ptr<pelsar::fakehost::FakeHost> streaming;
    pelsar::fakehost::HttpHostConfig config;
    config.bind_address = kAddress;
    config.http_port = 47989;  // the page names no port
    config.on_launch = [&](const std::array<std::uint8_t, 16>& key,
                           std::uint32_t key_id) -> std::optional<std::string> {
        std::lock_guard lock(streaming_mutex);
        pelsar::fakehost::FakeHostConfig side;
        side.bind_address = kAddress;
        side.input_key = key;
        side.input_key_id = key_id;
        side.video.enabled = true;
        side.video.frames = 0;
        auto started = pelsar::fakehost::FakeHost::start(side);
        if (!started) return std::nullopt;
        streaming = std::move(*started);
        return streaming->session_url();
    };
    auto host = pelsar::fakehost::FakeHttpHost::start(config);
    ASSERT_TRUE(host) << host.error();
    pelsar::test::DesktopRun run(env, kHostEndedPage);
    {
        (*host)->set_pin_hook([&] { return logged_pin(run); });
        ASSERT_TRUE(run.wait_log(" INFO ui: decoded ")) << run.output() << run.log();
        ASSERT_THAT(run.log(), HasSubstr(" INFO ui: start ok null\n")) << run.output();
        ASSERT_THAT(run.log(), ::testing::Not(HasSubstr(" INFO ui: decoded 0\n")));
        {
            std::lock_guard lock(streaming_mutex);
            ASSERT_TRUE(streaming);
            streaming->send_termination(0x80030023u, true);
        }
        const int code = run.wait_exit();
        const std::string log = run.log();
        SCOPED_TRACE(log);
        ASSERT_EQ(code, 0) << run.output();
        EXPECT_THAT(log, HasSubstr("makine bağlantıyı kapattı; yayın kapatılıyor\n"));
        // The engine's log reaches the file once per line: one connection, one of each stage.
        for (const char* line : {" INFO tessaline: Initializing platform...\n",
                                 " INFO tessaline: Starting RTSP handshake...\n",
                                 " INFO tessaline: Starting video stream...\n"}) {
            EXPECT_EQ(occurrences(log, line), 1u) << line;
        }
        EXPECT_THAT(log, HasSubstr(R"( INFO ui: stopped {"phase":"stopped","code":0,)"));
        EXPECT_THAT(log, HasSubstr(" INFO pelsar_desktop_lib: kapanış hazır ms="));
        EXPECT_THAT(log, ::testing::Not(HasSubstr("kapanış süre sınırını aştı")));
        EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("terminate called")));
    }
    pelsar::test::DesktopRun next(env, kHostEndedPage);
    ASSERT_EQ(next.wait_exit(), 0) << next.output() << next.log();
    EXPECT_THAT(next.log(), HasSubstr(" INFO ui: next start\n"));
    const std::string queue = pelsar::test::read_file(env.data_dir() / "pending-reports.json");
    EXPECT_THAT(queue, ::testing::Not(HasSubstr("unclean_exit")));
    EXPECT_THAT(queue, ::testing::Not(HasSubstr(R"("kind":"panic")")));
}

}  // namespace
