// The waker's pending flag against a main loop of our own: one queued step however many wakes,
// the flag cleared after the step even when it throws, and a gone loop reported.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <thread>

#include "media/presenter_waker.h"

namespace pelsar::stream {
namespace {

struct FakeLoop {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool closed = false;

    MainLoopPost poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            if (closed) return false;
            tasks.push_back(std::move(task));
            return true;
        };
    }
    std::size_t run() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(tasks);
        }
        for (auto& t : batch) t();
        return batch.size();
    }
};

TEST(PresenterWaker, ManyWakesQueueOneStep) {
    FakeLoop loop;
    int steps = 0;
    auto waker = PresenterWaker::create(loop.poster(), [&] { ++steps; });
    std::vector<std::thread> wakers;
    for (int i = 0; i < 4; ++i)
        wakers.emplace_back([&] {
            for (int j = 0; j < 100; ++j) EXPECT_TRUE(request_presenter_wake(*waker));
        });
    for (auto& t : wakers) t.join();
    EXPECT_TRUE(waker->wake_pending());
    EXPECT_EQ(loop.run(), 1u);
    EXPECT_EQ(steps, 1);
    EXPECT_FALSE(waker->wake_pending());
    // Nothing runs inline: a wake only queues.
    EXPECT_TRUE(request_presenter_wake(*waker));
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(loop.run(), 1u);
    EXPECT_EQ(steps, 2);
}

TEST(PresenterWaker, StepThatThrowsStillClearsThePendingFlag) {
    FakeLoop loop;
    auto waker = PresenterWaker::create(loop.poster(), [] { throw std::runtime_error("step"); });
    ASSERT_TRUE(request_presenter_wake(*waker));
    EXPECT_THROW(loop.run(), std::runtime_error);
    EXPECT_FALSE(waker->wake_pending());
}

TEST(PresenterWaker, GoneLoopFailsTheWakeAndTheMainThreadRun) {
    FakeLoop loop;
    loop.closed = true;
    auto waker = PresenterWaker::create(loop.poster(), [] {});
    EXPECT_FALSE(request_presenter_wake(*waker));
    // A later wake finds the flag still set and posts nothing.
    EXPECT_TRUE(request_presenter_wake(*waker));
    EXPECT_TRUE(loop.tasks.empty());
}

TEST(RunOnMainThread, AnswersThroughTheGivenLoopOrGivesNothing) {
    EXPECT_EQ(run_on_main_thread<int>(
                  MainLoopPost{}, [] { return 1; }, std::chrono::milliseconds(10)),
              std::nullopt);  // no loop handle
    FakeLoop loop;
    const MainLoopPost post = loop.poster();

    std::atomic<bool> stop{false};
    std::thread main_loop([&] {
        while (!stop) {
            loop.run();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(run_on_main_thread<int>(
                  post, [] { return 42; }, std::chrono::seconds(3)),
              42);
    stop = true;
    main_loop.join();

    // A loop that does not answer in time gives nothing; the task may still run later.
    EXPECT_EQ(run_on_main_thread<int>(
                  post, [] { return 1; }, std::chrono::milliseconds(50)),
              std::nullopt);
    EXPECT_EQ(loop.run(), 1u);
    // A task the loop drops unrun answers at once.
    auto started = std::chrono::steady_clock::now();
    std::thread dropper([&] {
        // Drops the task once it is queued.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            {
                std::lock_guard lock(loop.mutex);
                if (!loop.tasks.empty()) {
                    loop.tasks.clear();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_EQ(run_on_main_thread<int>(
                  post, [] { return 1; }, std::chrono::seconds(10)),
              std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    dropper.join();
    loop.closed = true;
    EXPECT_EQ(run_on_main_thread<int>(
                  post, [] { return 1; }, std::chrono::seconds(10)),
              std::nullopt);
}

}  // namespace
}  // namespace pelsar::stream
