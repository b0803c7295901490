/*
 * Fills the four version fields in one left-to-right pass, so "7.1" gives 7, 1, 0, 0.
 */
#include "core/host_version.h"

#include <climits>
#include <cstdlib>

namespace tessaline::core {

int parse_app_version(const char* text, HostVersion& out) {
    std::int32_t* parts[] = {&out.major, &out.minor, &out.patch, &out.fourth};
    const char* p = text != nullptr ? text : "";
    for (std::int32_t* part : parts) {
        char* end = nullptr;
        // strtol accepts a sign, so "7.1.431.-1" stores -1 as the fourth number; without digits it
        // returns 0.
        const long value = std::strtol(p, &end, 10);
        *part = static_cast<std::int32_t>(value < INT32_MIN   ? INT32_MIN
                                          : value > INT32_MAX ? INT32_MAX
                                                              : value);
        p = end;
        // Skip the one separator after the number, whatever it is.
        if (*p != '\0') ++p;
    }
    return 0;
}

}  // namespace tessaline::core
