// The stream manager's services of this area: rumble, the host cursor flag, the remembered pointer
// position and the host cursor thread's body.
#include "app/stream_services.h"
#include "input/host_cursor.h"
#include "input/input_capture.h"
#include "presenter/presenter_input.h"

namespace pelsar::app {

void ProgramStreamServices::queue_rumble(const stream::RumbleRequest& request) const {
    if (auto queue = app_.state<stream::RumbleQueue>()) queue->push(request);
}

void ProgramStreamServices::set_host_cursor_visible(bool visible) const {
    host_cursor_->set_visible(visible);
}

void ProgramStreamServices::forget_host_pointer_position() const {
    host_cursor_->forget_position();
}

stream::StreamWorker ProgramStreamServices::host_cursor_channel(
    const std::string& host, const stream::StreamTicket& stream) const {
    return
        [cursor = host_cursor_, host, stream] { stream::host_cursor_loop(*cursor, host, stream); };
}

}  // namespace pelsar::app
