/*
 * Turns an Offer into JSON with a fixed key order and back. Reading takes an object or an array;
 * both are first reduced to four pointers in field order, so one routine checks the types and the
 * first mismatch becomes the error.
 */
#include "link/offer.h"

#include <fmt/format.h>

namespace pelsar::link {
namespace {

// The order must match the indexes from_values reads, from 0 for ufrag to 3 for fingerprint.
constexpr const char* kFields[] = {"ufrag", "pass", "candidates", "fingerprint"};
constexpr std::string_view kExpected = "struct Offer with 4 elements";

std::string invalid_type(const json::Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_value(v), expected);
}

tl::expected<std::string, std::string> text(const json::Value& v) {
    if (!v.is_string()) return tl::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

// One item that is not a string fails the whole list; an empty array gives an empty list.
tl::expected<std::vector<std::string>, std::string> texts(const json::Value& v) {
    if (!v.is_array()) return tl::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v) {
        auto t = text(item);
        if (!t) return tl::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    return out;
}

// All four pointers must be set, as they are dereferenced unchecked.
tl::expected<Offer, std::string> from_values(const json::Value* values[4]) {
    Offer offer;
    auto ufrag = text(*values[0]);
    if (!ufrag) return tl::unexpected(ufrag.error());
    auto pass = text(*values[1]);
    if (!pass) return tl::unexpected(pass.error());
    auto candidates = texts(*values[2]);
    if (!candidates) return tl::unexpected(candidates.error());
    auto fingerprint = text(*values[3]);
    if (!fingerprint) return tl::unexpected(fingerprint.error());
    return Offer{std::move(*ufrag), std::move(*pass), std::move(*candidates),
                 std::move(*fingerprint)};
}

}  // namespace

json::Ordered offer_to_json(const Offer& offer) {
    json::Ordered out = json::Ordered::object();
    out["ufrag"] = offer.ufrag;
    out["pass"] = offer.pass;
    out["candidates"] = offer.candidates;
    out["fingerprint"] = offer.fingerprint;
    return out;
}

tl::expected<Offer, std::string> offer_from_json(const json::Value& value) {
    const json::Value* values[4] = {};
    if (value.is_object()) {
        for (int i = 0; i < 4; ++i) {
            const auto it = value.find(kFields[i]);
            // Keys are looked up before any type is checked, so {"ufrag": 5} reports the missing
            // `pass`, not the number.
            if (it == value.end())
                return tl::unexpected(fmt::format("missing field `{}`", kFields[i]));
            values[i] = &*it;
        }
        return from_values(values);
    }
    if (value.is_array()) {
        // Extra values fail here although extra object keys pass: five values give "invalid length
        // 5, expected struct Offer with 4 elements".
        if (value.size() != 4)
            return tl::unexpected(
                fmt::format("invalid length {}, expected {}", value.size(), kExpected));
        for (std::size_t i = 0; i < 4; ++i) values[i] = &value[i];
        return from_values(values);
    }
    return tl::unexpected(invalid_type(value, "struct Offer"));
}

}  // namespace pelsar::link
