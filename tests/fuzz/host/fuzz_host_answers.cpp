// Host answers come from the network: every answer reader must refuse bad input cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launch.h"
#include "server_info_parse.h"

using namespace tessaline::host;

// Each reader gets the whole input, with no selector byte, so a seed in one format also runs
// through the other readers. Results are dropped: only a crash or sanitizer report counts as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A refusal is followed too, so both error texts get built for input that failed.
    if (auto info = serverinfo_parse(text)) {
        (void)describe(*info);
    } else {
        (void)info.error().message();
        (void)info.error().debug();
    }
    if (auto apps = parse_app_list(text)) (void)describe(*apps);
    (void)parse_launch_response(text);
    (void)parse_resume_response(text);
    (void)parse_cancel_response(text);
    (void)parse_server_version(text);
    (void)mac_parse(text);
    (void)parse_uuid(text);
    (void)pem_parse(text);
    (void)parse_form_pairs(text);
    return 0;
}
