// The stream manager's services of this area: rumble, the host cursor flag, the remembered pointer
// position and the host cursor thread.
#include "app/stream_services.h"
#include "input/host_cursor.h"
#include "input/input_capture.h"
#include "presenter/presenter_input.h"

namespace pelsar::app {

void ProgramStreamServices::queue_rumble(const stream::RumbleRequest& request) const {
    if (auto queue = app_.state<stream::RumbleQueue>()) queue->push(request);
}

void ProgramStreamServices::set_host_cursor_visible(bool visible) const {
    stream::set_host_cursor_visible(visible);
}

void ProgramStreamServices::forget_host_pointer_position() const {
    stream::forget_host_pointer_position();
}

stream::ThreadStart ProgramStreamServices::start_host_cursor_thread(
    const std::string& host, const stream::StreamTicket& stream) const {
    return stream::start_host_cursor_thread(host, stream);
}

}  // namespace pelsar::app
