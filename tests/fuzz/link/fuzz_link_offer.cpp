/*
 * Reads the input as strict JSON, tries to build an offer from it, and turns an accepted offer
 * back into compact JSON, which it discards.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "link/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelsar;
    auto value = json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto offer = link::offer_from_json(*value);
    if (offer) (void)json::dump_compact(link::offer_to_json(*offer));
    return 0;
}
