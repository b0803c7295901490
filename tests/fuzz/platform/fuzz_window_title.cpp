// Window title properties as another program wrote them: never crash, never more than 511
// units, and a readable UTF-8 title that fits matches its own text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "platform/window_title_text.h"

using namespace pelsar::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (bool utf8 : {true, false}) {
        auto title = readable_title(bytes, utf8);
        if (title && (title->empty() || title->size() > 511)) std::abort();
    }
    if (pelsar::utf8::is_valid(bytes) && bytes.find('\0') == std::string_view::npos) {
        const std::u16string units = to_utf16(bytes);
        const bool fits = !units.empty() && units.size() <= 511;
        if (match_window_title(readable_title(bytes, true), units) != fits) std::abort();
    }
    return 0;
}
