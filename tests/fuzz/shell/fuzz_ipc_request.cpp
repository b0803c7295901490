// A command request as the page could send it: address, Content-Type, one header, body.
// Input: four fields separated by 0x00 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/ipc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view parts[4];
    for (auto& part : parts) {
        const auto cut = in.find('\0');
        part = in.substr(0, cut);
        in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    }
    pelsar::shell::Headers headers;
    headers.add("Content-Type", parts[1]);
    headers.add("Origin", parts[2]);
    auto request = pelsar::shell::parse_ipc_request(parts[0], headers, std::string(parts[3]));
    if (request) {
        (void)request->headers.get("origin");
        (void)request->body.json().is_object();
    }
    (void)pelsar::shell::classify_origin(headers.get("origin"));
    return 0;
}
