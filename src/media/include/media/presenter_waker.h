// How presenter steps get onto the main event loop. Two parties ask for a step: the presenter's
// ticker and the video decoder right after it publishes a picture. Both go through the
// presenter's waker, handed to the decoder when a stream starts; its pending flag keeps at most
// one step queued however many wakes arrive.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/main_loop.h"
#include "media/decoded_frame.h"

namespace pelsar::stream {

class PresenterWaker : public std::enable_shared_from_this<PresenterWaker> {
  public:
    // `step` is one presenter step; it runs on the main thread inside the posted wake task.
    static std::shared_ptr<PresenterWaker> create(MainLoopPost post, std::function<void()> step);

    // The loop handle, for work of other modules that must run on the main thread. It does not
    // touch the pending flag.
    bool post(std::function<void()> task) const;

    // Whether a step is queued or running.
    bool wake_pending() const { return pending_.load(std::memory_order_acquire); }

  private:
    PresenterWaker(MainLoopPost post, std::function<void()> step);
    friend bool request_presenter_wake(PresenterWaker& waker);
    void run_wake_task();

    MainLoopPost post_;
    std::function<void()> step_;
    std::atomic<bool> pending_{false};
};

// Posts one step unless one is pending. False only when the loop no longer accepts closures;
// the flag then stays set, which does no harm because the loop is gone.
bool request_presenter_wake(PresenterWaker& waker);

// Where a decoder's pictures go: the slot the presenter reads, the waker that asks it for a
// step (none: the presenter's ticker finds the picture) and the stream size each set-up writes
// (none: it is not kept).
struct FrameOutlet {
    std::shared_ptr<LatestFrameSlot> slot;
    std::shared_ptr<PresenterWaker> waker;
    std::shared_ptr<StreamSize> size;
};

// Runs `task` on the main loop through `post` and waits until `timeout` for its answer. None
// when there is no loop handle, the post fails, the time runs out or the task is dropped unrun.
template <typename T>
std::optional<T> run_on_main_thread(const MainLoopPost& post, std::function<T()> task,
                                    std::chrono::milliseconds timeout);

}  // namespace pelsar::stream

#include "media/presenter_waker_impl.h"
