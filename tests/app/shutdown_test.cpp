/*
 * Checks that shutdown runs its hooks once and in order, ends the process with code 0, and is cut
 * short by a watchdog when a hook hangs. Since on_loop_exit ends the process, each scenario runs
 * in a child through EXPECT_EXIT. Results come back through stderr, the exit code and the log
 * file, which the parent reads afterwards. The hooks are given by position, and the last one may
 * be empty.
 */
#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <atomic>
#include <future>
#include <thread>

#include "app/logging.h"
#include "test_env.h"

using namespace pelsar;
using namespace std::chrono_literals;

// The counters live in the child process, so it prints them and the parent matches the text.
TEST(Shutdown, TwoExitRequestsShutDownOnceAndEndWithZero) {
    test::TempEnv env;
    EXPECT_EXIT(
        {
            app::init_logging();
            std::atomic<int> marker_removed{0};
            std::atomic<int> transfers_ended{0};
            std::atomic<bool> links_after_transfers{true};
            std::promise<void> exit_asked;
            app::Shutdown shutdown({[&] { ++marker_removed; },
                                    [&] {
                                        // This hook must find the transfers already ended;
                                        // otherwise the flag drops and "in order" prints 0.
                                        if (transfers_ended == 0) links_after_transfers = false;
                                    },
                                    [&] { exit_asked.set_value(); },
                                    [&] { ++transfers_ended; },
                                    {}});
            shutdown.quit_on_ui_request();
            shutdown.quit_on_ui_request();
            // The loop ends after the exit request; its Exit event finishes the job.
            if (exit_asked.get_future().wait_for(10s) != std::future_status::ready) std::exit(3);
            std::fprintf(stderr, "marker removed %d, transfers ended %d, in order %d\n",
                         marker_removed.load(), transfers_ended.load(),
                         links_after_transfers.load());
            shutdown.on_loop_exit();
        },
        ::testing::ExitedWithCode(0), "marker removed 1, transfers ended 1, in order 1\n$");
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    // Counts occurrences by searching again one character past each hit, until find reports none.
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = log_text.find(text); at != std::string::npos;
             at = log_text.find(text, at + 1))
            ++n;
        return n;
    };
    // Both requests are logged, but the ready line below appears once, so the second request
    // started no second shutdown.
    EXPECT_EQ(count(" INFO pelsar_desktop_lib: uygulama kapatılıyor (arayüz isteği)\n"), 2u)
        << log_text;
    EXPECT_EQ(count(" INFO pelsar_desktop_lib: kapanış hazır ms="), 1u) << log_text;
}

// The second hook waits on a promise that is never fulfilled, so only the time limit can end the
// process. The exit code is still 0, and the warning must be the last output.
TEST(Shutdown, HangingLinksEndAfterTheTimeLimitWithTheWatchdogLast) {
    test::TempEnv env;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            app::init_logging();
            std::promise<void> never;
            std::shared_future<void> stuck = never.get_future().share();
            app::Shutdown shutdown({[] {}, [stuck] { stuck.wait(); }, [] {}, [] {}, {}});
            shutdown.begin();
            // Retiring waits for the stuck hook with the time limit still armed.
            shutdown.on_loop_exit();
        },
        ::testing::ExitedWithCode(0),
        " WARN pelsar_desktop_lib: kapanış süre sınırını aştı; süreç zorla kapatılıyor\n$");
    // A shorter run would mean that the process gave up on the hook before the limit. The clock
    // started in the parent, so the child's start-up counts too.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    // Takes the last line: starting at size - 2 skips the final newline, so rfind finds the one
    // before it. For "a\nb\n" the search starts at 2, finds 1, and the line begins at 2. The next
    // substr drops the timestamp.
    EXPECT_EQ(log_text.substr(log_text.rfind('\n', log_text.size() - 2) + 1).substr(28),
              " WARN pelsar_desktop_lib: kapanış süre sınırını aştı; süreç zorla kapatılıyor\n");
}

// Once the hooks are done, retiring wakes the watchdog at once: no thread outlives its owner,
// however long the time limit.
TEST(Shutdown, RetiringAfterTheHooksJoinsBothThreadsBeforeTheTimeLimit) {
    // With a limit of one hour, a join that waited for the watchdog to time out would hang the
    // test. The first shutdown is retired by its destructor at the end of the block, the second by
    // on_loop_exit, which also ends the child.
    test::TempEnv env;
    EXPECT_EXIT(
        {
            app::init_logging();
            std::promise<void> exit_asked;
            {
                app::Shutdown shutdown({[] {}, [] {}, [&] { exit_asked.set_value(); }, [] {}, {}},
                                       std::chrono::hours(1));
                shutdown.begin();
                exit_asked.get_future().wait();
            }
            std::fprintf(stderr, "retired\n");
            // The loop's exit retires the set-up's parts, then the shutdown's own threads.
            std::promise<void> second_exit_asked;
            app::Shutdown second({[] {}, [] {}, [&] { second_exit_asked.set_value(); }, [] {},
                                  [] { std::fprintf(stderr, "parts retired\n"); }},
                                 std::chrono::hours(1));
            second.begin();
            second_exit_asked.get_future().wait();
            second.on_loop_exit();
        },
        ::testing::ExitedWithCode(0), "retired\n.*parts retired\n$");
    // The limit's warning must be absent, which shows that the watchdog was woken and did not
    // fire.
    const std::string log_text = test::read_file(env.data_dir() / "pelsar-desktop.log");
    EXPECT_EQ(log_text.find("süre sınırını aştı"), std::string::npos) << log_text;
}
