/*
 * Collapses many wake requests into a single step run through the supplied post function. The
 * pending_ flag is raised by the first request and lowered when the step finishes, so requests in
 * between post nothing.
 */
#include "media/presenter_waker.h"

#include <utility>

namespace pelsar::stream {

PresenterWaker::PresenterWaker(MainLoopPost post, std::function<void()> step)
    : post_(std::move(post)), step_(std::move(step)) {}

std::shared_ptr<PresenterWaker> PresenterWaker::create(MainLoopPost post,
                                                       std::function<void()> step) {
    return std::shared_ptr<PresenterWaker>(new PresenterWaker(std::move(post), std::move(step)));
}

bool PresenterWaker::post(std::function<void()> task) const {
    return post_ && post_(std::move(task));
}

void PresenterWaker::run_wake_task() {
    // Cleared after the step, also when it unwinds: that is what keeps one step queued at most.
    struct ClearPending {
        std::atomic<bool>& pending;
        ~ClearPending() { pending.store(false, std::memory_order_release); }
    } clear{pending_};
    if (step_) step_();
}

bool request_presenter_wake(PresenterWaker& waker) {
    if (waker.pending_.exchange(true, std::memory_order_acq_rel)) return true;
    // The captured shared_ptr keeps the waker alive as long as the task exists, which is why
    // create returns one.
    return waker.post([w = waker.shared_from_this()] { w->run_wake_task(); });
}

}  // namespace pelsar::stream
