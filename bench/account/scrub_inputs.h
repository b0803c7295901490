// Deterministic scrubber inputs: a log like the program writes, and text made to defeat scans
// that restart at every character.
#pragma once

#include <cstddef>
#include <string>

namespace pelsar::bench {

inline constexpr std::size_t kScrubInputBytes = 2 * 1024 * 1024;

std::string realistic_log(std::size_t bytes = kScrubInputBytes);
std::string adversarial_text(std::size_t bytes = kScrubInputBytes);

}  // namespace pelsar::bench
