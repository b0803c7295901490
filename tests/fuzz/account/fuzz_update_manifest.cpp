// Release manifests as the service (or anyone between) may send them: never crash; a record is
// only made for a newer version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/updater.h"

using namespace pelsar::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const char* kind : {"", "deb"}) {
        UpdaterConfig config;
        config.current_version = "0.1.69";
        config.kind = kind;
        auto record = read_manifest(config, body);
        if (!record || !*record) continue;
        const auto version = pelsar::context::parse_semver((*record)->version);
        const auto current = pelsar::context::parse_semver("0.1.69");
        if (!version || compare_semver(*version, *current) <= 0) std::abort();
    }
    return 0;
}
