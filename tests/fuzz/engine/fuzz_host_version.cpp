// Host texts the core parses itself: the app-version text and the RTSP session URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/connection.h"
#include "core/host_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tessaline::core::HostVersion version;
    tessaline::core::parse_app_version(text.c_str(), version);
    (void)version.at_least(7, 1, 431);
    bool parsed = false;
    const std::uint16_t port = tessaline::core::rtsp_port_from_url(text.c_str(), parsed);
    if (!parsed && port != 48010) __builtin_trap();
    return 0;
}
