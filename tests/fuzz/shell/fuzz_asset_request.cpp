// Any address the web view could ask the asset origin for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/security.h"
#include "shell/asset_server.h"

namespace pelsar::testing {
pelsar::context::AssetTable page_assets();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto table = pelsar::testing::page_assets();
    static const auto security = pelsar::context::make_security_config("api.pelsar.app");
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const auto response = pelsar::shell::serve_asset(table, security.csp, uri);
    // The fallback page is always there, so every request is answered with a file.
    if (response.status != 200) __builtin_trap();
    (void)pelsar::shell::asset_content_type(uri, uri);
    return 0;
}
