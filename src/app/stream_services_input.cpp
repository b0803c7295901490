// The stream manager's services of this area: rumble, the host cursor flag, the remembered pointer
// position and the host cursor thread.
#include "app/stream_services.h"
#include "input/host_cursor.h"
#include "input/input_capture.h"
#include "presenter/presenter_input.h"

namespace pelsar::app {

void fill_input_services(stream::StreamServices& services, const shell::App&) {
    services.queue_rumble = stream::queue_rumble;
    services.set_host_cursor_visible = stream::set_host_cursor_visible;
    services.forget_host_pointer_position = stream::forget_host_pointer_position;
    services.start_host_cursor_thread = [](const std::string& host, std::uint64_t generation) {
        return stream::start_host_cursor_thread(host, generation);
    };
}

}  // namespace pelsar::app
