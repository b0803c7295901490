// The agent's bytes on the host cursor channel, fed in two pieces split at the first byte's
// value, as reads may cut them anywhere.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "input/host_cursor_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t total = 0;
    pelsar::stream::HostCursorLines lines([&](std::string_view line) {
        if (line.size() > pelsar::stream::kHostCursorMaxLine ||
            line.find('\n') != std::string_view::npos)
            __builtin_trap();
        total += line.size() + 1;
    });
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    if (lines.feed(input.substr(0, cut))) (void)lines.feed(input.substr(cut));
    if (total > size) __builtin_trap();
    return 0;
}
