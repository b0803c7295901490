// A rumble request of the host for one gamepad, on its way from the engine to the presenter that
// plays it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace pelsar::stream {

// One rumble request of the engine: kind 0 the motors (low, high), kind 1 the triggers (left,
// right).
struct RumbleRequest {
    std::uint8_t kind = 0;
    std::uint16_t controller = 0;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

// The requests on their way: the engine's callbacks push from their threads, the presenter takes
// them at its next step. Only the newest request per pad and kind is kept. Made by the set-up,
// handed to the stream's services and the presenter.
class RumbleQueue {
  public:
    void push(const RumbleRequest& request) {
        std::lock_guard lock(mutex_);
        std::erase_if(queued_, [&](const RumbleRequest& r) {
            return r.controller == request.controller && r.kind == request.kind;
        });
        queued_.push_back(request);
    }
    std::vector<RumbleRequest> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(queued_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<RumbleRequest> queued_;
};

}  // namespace pelsar::stream
