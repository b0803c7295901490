// The surface commands' readers on page input: the overlay's headers and raw body, and the
// `rect` record. Input: header lines "name: value" up to an empty line, then the body; the
// same bytes are also tried as the JSON of a rect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "presenter/surface_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    pelsar::stream::RequestHeaders headers;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t end = input.find('\n', at);
        const std::string_view line =
            input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? input.size() : end + 1;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(line.substr(colon + 1));
    }
    const std::string body(input.substr(at));
    auto overlay = pelsar::stream::read_overlay_request(&body, headers);
    if (overlay && static_cast<unsigned __int128>(overlay->width) * overlay->height * 4 !=
                       overlay->rgba.size())
        __builtin_trap();
    (void)pelsar::stream::read_overlay_request(nullptr, headers);
    auto json = pelsar::json::Value::parse(input, nullptr, false);
    if (!json.is_discarded()) (void)pelsar::stream::read_surface_rect(json);
    return 0;
}
