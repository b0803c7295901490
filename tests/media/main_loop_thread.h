// A main loop on a thread of the test's own, one per test process, that the audio outputs are
// handed; a test can hold it so that it does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/main_loop.h"

namespace pelsar::stream::testing {

struct MainLoop {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    std::atomic<bool> answering{true};
    std::atomic<bool> stop{false};
    std::thread thread;

    MainLoop() {
        thread = std::thread([this] {
            while (!stop) {
                std::deque<std::function<void()>> batch;
                if (answering) {
                    std::lock_guard lock(mutex);
                    batch.swap(tasks);
                }
                for (auto& t : batch) t();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~MainLoop() {
        stop = true;
        thread.join();
    }

    MainLoopPost poster() {
        return [this](std::function<void()> task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
            return true;
        };
    }

    // The one loop of the test process, answering.
    static MainLoop& get() {
        MainLoop& loop = instance();
        loop.answering = true;
        return loop;
    }
    // The same loop, answering or not as the test left it.
    static MainLoop& instance() {
        static MainLoop loop;
        return loop;
    }
};

}  // namespace pelsar::stream::testing
