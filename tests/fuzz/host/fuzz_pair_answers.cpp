// Pairing answers come from the network: the reader must refuse bad input cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pair_messages.h"

using namespace tessaline::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_pair_response(text);
    if (parsed) {
        (void)describe(*parsed);
    } else {
        (void)parsed.error().message();
        (void)parsed.error().debug();
    }
    return 0;
}
