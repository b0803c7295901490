#include "app/shutdown.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "app/logging.h"
#include "test_env.h"

using namespace pelsar;
using namespace std::chrono_literals;

TEST(Shutdown, TwoExitRequestsShutDownOnceAndEndWithZero) {
    test::TempEnv env;
    EXPECT_EXIT(
        {
            app::init_logging();
            std::atomic<int> marker_removed{0};
            app::set_shutdown_hooks({[&] { ++marker_removed; }, [] {},
                                     [&] {
                                         // The loop's Exit event follows the exit request.
                                         std::fprintf(stderr, "marker removed %d\n", marker_removed.load());
                                         app::on_loop_exit();
                                     }});
            app::quit_on_ui_request();
            app::quit_on_ui_request();
            std::this_thread::sleep_for(10s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        "uygulama kapatılıyor \\(arayüz isteği\\)\n.*uygulama kapatılıyor \\(arayüz isteği\\)\n"
        ".* INFO pelsar_desktop_lib: kapanış hazır ms=[0-9]+\nmarker removed 1\n$");
}

TEST(Shutdown, HangingLinksEndAfterTheTimeLimitWithTheWatchdogLast) {
    test::TempEnv env;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            app::init_logging();
            app::set_shutdown_hooks({[] {}, [] { std::this_thread::sleep_for(60s); }, [] {}});
            app::begin_shutdown();
            std::this_thread::sleep_for(30s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0),
        " WARN pelsar_desktop_lib: kapanış süre sınırını aştı; süreç zorla kapatılıyor\n$");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    EXPECT_EQ(log_text.substr(log_text.rfind('\n', log_text.size() - 2) + 1).substr(28),
              " WARN pelsar_desktop_lib: kapanış süre sınırını aştı; süreç zorla kapatılıyor\n");
}
