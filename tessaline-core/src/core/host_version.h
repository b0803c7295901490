// The streaming host's version as the core reads it from the app-version text, and the gates
// written as "host >= a.b.c" over its first three numbers.
#pragma once

#include <cstdint>

namespace tessaline::core {

struct HostVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t fourth = 0;

    // Sunshine hosts report a negative fourth number; every other host is a GFE host.
    bool is_sunshine() const { return fourth < 0; }
    bool at_least(std::int32_t a, std::int32_t b, std::int32_t c) const {
        if (major != a) return major > a;
        if (minor != b) return minor > b;
        return patch >= c;
    }
};

// Never fails: missing parts read as 0. Always 0.
int parse_app_version(const char* text, HostVersion& out);

}  // namespace tessaline::core
