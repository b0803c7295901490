// Strict JSON reading and lossy UTF-8 decoding on arbitrary bytes: never crash, and whatever is
// accepted must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string lossy = pelsar::utf8::decode_lossy(text);
    if (!pelsar::utf8::is_valid(lossy)) std::abort();
    if (pelsar::utf8::is_valid(text) && lossy != text) std::abort();
    if (auto parsed = pelsar::json::parse_strict(text)) {
        auto again = pelsar::json::parse_strict(pelsar::json::dump_compact(*parsed));
        if (!again || *again != *parsed) std::abort();
    }
    return 0;
}
