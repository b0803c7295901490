// The link offer each side publishes for the other, and its JSON form.
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "base/json.h"

namespace pelsar::link {

struct Offer {
    std::string ufrag;
    std::string pass;
    std::vector<std::string> candidates;
    std::string fingerprint;
};

// {"ufrag","pass","candidates","fingerprint"} in this order.
json::Ordered offer_to_json(const Offer& offer);

// An object with the four keys in any order (others ignored) or an array of the four values in
// field order. The error describes the mismatch the way the command layer words argument
// errors ("missing field `pass`", "invalid type: …, expected a string", "invalid length …").
// Lengths and contents are checked by the engine, not here.
tl::expected<Offer, std::string> offer_from_json(const json::Value& value);

}  // namespace pelsar::link
