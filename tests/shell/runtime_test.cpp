/*
 * Exercises the runtime's two kinds of threads: fixed workers that take spawned tasks, and a
 * blocking pool that grows on demand and shrinks when idle. Results come back through join handles
 * or continuations, and the tests use promises and atomics to force the interleavings they need.
 */
#include "shell/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/thread_names.h"

using namespace pelsar::shell;
using namespace std::chrono_literals;

TEST(Runtime, BlockingJobsRunSideBySideAndReportFailures) {
    Runtime rt({.workers = 2, .max_blocking = 8, .blocking_idle = 200ms});
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-rt"), 2);  // named as soon as they exist
    // Four jobs that each wait for all four to have started: they must run at the same time.
    std::atomic<int> started{0};
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < 4; ++i) {
        handles.push_back(rt.spawn_blocking([&started, i] {
            started.fetch_add(1);
            // The deadline makes a pool that runs jobs one by one return -1 and fail, instead of
            // hanging the test.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            return started.load() == 4 ? i : -1;
        }));
    }
    EXPECT_EQ(pelsar::testing::threads_named("pelsar-blocking"), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(handles[i].join(), i);

    auto failed = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    auto r = failed.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("panicked with message \"boom\""), std::string::npos) << r.error();

    auto unit = rt.spawn_blocking([] {});
    EXPECT_TRUE(unit.join());
}

TEST(Runtime, ContinuationsAndTasks) {
    Runtime rt({.workers = 2});
    std::promise<std::string> seen;
    rt.spawn_blocking([] { return std::string("done"); }).then([&](auto r) {
        seen.set_value(r.value());
    });
    // Blocks until the continuation has run, which also keeps the captured promise alive long
    // enough.
    EXPECT_EQ(seen.get_future().get(), "done");

    std::promise<void> ran;
    ASSERT_TRUE(rt.spawn([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, IdlePoolThreadsEndAndShutdownAnswersQueuedJobs) {
    Runtime rt({.workers = 1, .max_blocking = 1, .blocking_idle = 50ms});
    EXPECT_TRUE(rt.spawn_blocking([] { return 1; }).join());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (rt.blocking_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rt.blocking_threads(), 0u);

    // One pool thread, held busy: the second job is still queued when the runtime shuts down.
    std::promise<void> release, started;
    auto gate = release.get_future().share();
    auto busy = rt.spawn_blocking([gate, &started] {
        started.set_value();
        gate.wait();
        return 1;
    });
    // Makes sure the first job holds the only pool thread before the second is submitted.
    started.get_future().wait();
    auto queued = rt.spawn_blocking([] { return 2; });
    // Runs on its own thread because shutdown may wait for the busy job, which cannot end until
    // this thread releases it.
    std::thread closer([&] { rt.shutdown(); });
    while (rt.spawn([] {})) std::this_thread::sleep_for(1ms);  // until shutdown has begun
    // Released only after shutdown has begun; earlier, the freed thread could take the queued job
    // and return 2 instead of the error. The running job still delivers its 1.
    release.set_value();
    closer.join();
    EXPECT_EQ(busy.join(), 1);
    auto dropped = queued.join();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "runtime is shutting down");
    EXPECT_FALSE(rt.spawn([] {}));
}
