// A main loop on a thread of the test's own, installed once as the process-wide presenter
// waker's loop; a test can hold it so that it does not answer.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "media/presenter_waker.h"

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
        set_presenter_waker(PresenterWaker::create(
            [this](std::function<void()> task) {
                std::lock_guard lock(mutex);
                tasks.push_back(std::move(task));
                return true;
            },
            [] {}));
    }
    ~MainLoop() {
        stop = true;
        thread.join();
    }

    // The one loop of the test process, answering.
    static MainLoop& get() {
        static MainLoop loop;
        loop.answering = true;
        return loop;
    }
};

}  // namespace pelsar::stream::testing
