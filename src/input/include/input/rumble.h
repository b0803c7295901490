// A rumble request of the host for one gamepad, on its way from the engine to the presenter that
// plays it.
#pragma once

#include <cstdint>

namespace pelsar::stream {

// One rumble request of the engine: kind 0 the motors (low, high), kind 1 the triggers (left,
// right).
struct RumbleRequest {
    std::uint8_t kind = 0;
    std::uint16_t controller = 0;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

}  // namespace pelsar::stream
