// Entry points of the control and input streams that other modules call. Neither stream runs
// in this build, so the answers are those of a stream that is not running.
#include "tessaline/core.h"

namespace tessaline::core {

bool get_estimated_rtt(std::uint32_t*, std::uint32_t*) { return false; }
bool get_hdr_metadata(HdrMetadata*) { return false; }

int send_mouse_move_event(std::int16_t, std::int16_t) { return kInputStreamNotRunning; }
int send_mouse_position_event(std::int16_t, std::int16_t, std::int16_t, std::int16_t) {
    return kInputStreamNotRunning;
}
int send_mouse_button_event(std::uint8_t, std::uint8_t) { return kInputStreamNotRunning; }
int send_keyboard_event(std::int16_t, std::uint8_t, std::uint8_t, std::uint8_t) {
    return kInputStreamNotRunning;
}
int send_high_res_scroll_event(std::int16_t) { return kInputStreamNotRunning; }
int send_high_res_hscroll_event(std::int16_t) { return kInputStreamNotRunning; }
int send_controller_state_event(std::uint8_t, std::uint16_t, std::uint32_t, std::uint8_t,
                                std::uint8_t, std::int16_t, std::int16_t, std::int16_t,
                                std::int16_t) {
    return kInputStreamNotRunning;
}
int send_controller_arrival_event(std::uint8_t, std::uint16_t, std::uint8_t, std::uint32_t,
                                  std::uint16_t) {
    return kInputStreamNotRunning;
}

}  // namespace tessaline::core
