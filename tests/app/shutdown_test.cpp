#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <atomic>
#include <future>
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
            std::atomic<int> transfers_ended{0};
            std::atomic<bool> links_after_transfers{true};
            std::promise<void> exit_asked;
            app::set_shutdown_hooks({[&] { ++marker_removed; },
                                     [&] {
                                         if (transfers_ended == 0) links_after_transfers = false;
                                     },
                                     [&] { exit_asked.set_value(); }, [&] { ++transfers_ended; }});
            app::quit_on_ui_request();
            app::quit_on_ui_request();
            // The loop ends after the exit request; its Exit event finishes the job.
            if (exit_asked.get_future().wait_for(10s) != std::future_status::ready) std::exit(3);
            std::fprintf(stderr, "marker removed %d, transfers ended %d, in order %d\n",
                         marker_removed.load(), transfers_ended.load(),
                         links_after_transfers.load());
            app::on_loop_exit();
        },
        ::testing::ExitedWithCode(0), "marker removed 1, transfers ended 1, in order 1\n$");
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = log_text.find(text); at != std::string::npos;
             at = log_text.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(" INFO pelsar_desktop_lib: uygulama kapatılıyor (arayüz isteği)\n"), 2u)
        << log_text;
    EXPECT_EQ(count(" INFO pelsar_desktop_lib: kapanış hazır ms="), 1u) << log_text;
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
