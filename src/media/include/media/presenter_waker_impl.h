// The template part of presenter_waker.h.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pelsar::stream {

template <typename T>
std::optional<T> run_on_main_thread(const MainLoopPost& post, std::function<T()> task,
                                    std::chrono::milliseconds timeout) {
    if (!post) return std::nullopt;
    // One answer; the task may still run after the caller gave up, so the state is shared.
    struct Answer {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool dropped = false;
    };
    auto answer = std::make_shared<Answer>();
    // Notifies "dropped" when the task is destroyed without having answered.
    struct DropNotice {
        std::shared_ptr<Answer> answer;
        ~DropNotice() {
            if (!answer) return;
            std::lock_guard lock(answer->mutex);
            if (!answer->value) answer->dropped = true;
            answer->ready.notify_all();
        }
    };
    auto notice = std::make_shared<DropNotice>();
    notice->answer = answer;
    bool posted = post([task = std::move(task), notice]() mutable {
        T value = task();
        std::lock_guard lock(notice->answer->mutex);
        notice->answer->value = std::move(value);
        notice->answer->ready.notify_all();
    });
    notice.reset();
    if (!posted) return std::nullopt;
    std::unique_lock lock(answer->mutex);
    answer->ready.wait_for(lock, timeout, [&] { return answer->value || answer->dropped; });
    return answer->value;
}

}  // namespace pelsar::stream
