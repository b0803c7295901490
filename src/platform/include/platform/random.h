// The system's random source (getrandom), for ids and names that must not collide.
#pragma once

#include <cstdint>
#include <span>

namespace pelsar::platform {

// Fills `out`; false when the source fails (the buffer may then be partly filled).
bool fill_random(std::span<std::uint8_t> out);

}  // namespace pelsar::platform
