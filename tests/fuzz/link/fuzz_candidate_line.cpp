/*
 * Parses the input as one candidate line; an accepted one is written out and parsed again, where
 * value() fails the run on a refusal.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelsar::link;
    auto c = parse_candidate_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (c) (void)parse_candidate_line(write_candidate_line(*c)).value();  // its own line reads back
    return 0;
}
