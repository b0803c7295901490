/*
 * Turns a JSON value into a StreamTarget, or into an error text for the first member that does not
 * fit. read_stream_target takes an object or an array and gathers one pointer per member in a
 * fixed order. read_members then converts these by position, so both input forms share the same
 * checks. The pointers refer into the caller's value, which has to stay unchanged until the call
 * returns.
 */
#include "stream/target.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

namespace pelsar::stream {
namespace {

using Fault = tl::unexpected<std::string>;

tl::expected<std::string, std::string> text(const json::Value& v) {
    if (!v.is_string())
        return Fault(fmt::format("invalid type: {}, expected a string", json::describe_value(v)));
    return v.get<std::string>();
}

// Separates a wrong type from a number that does not fit T. With T as uint16_t, 70000 passes the
// first test but exceeds 65535 and falls through to "invalid value"; -1 gets there through the
// empty branch, while a string gives "invalid type".
template <typename T>
tl::expected<T, std::string> unsigned_number(const json::Value& v, std::string_view type) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
    } else if (v.is_number_integer()) {
        // A negative integer: in JSON's integer domain, but out of range.
    } else {
        return Fault(fmt::format("invalid type: {}, expected {}", json::describe_value(v), type));
    }
    return Fault(fmt::format("invalid value: {}, expected {}", json::describe_value(v), type));
}

// An absent member and an explicit null both leave `out` untouched. A value of the wrong type is
// an error and is not treated as not given.
template <typename T, typename Read>
tl::expected<void, std::string> optional_member(const json::Value* v, std::optional<T>& out,
                                                Read read) {
    if (!v || v->is_null()) return {};
    auto r = read(*v);
    if (!r) return Fault(r.error());
    out = std::move(*r);
    return {};
}

// The order is shared by three places: these names, the indexes in read_members and the elements
// of the array form. A change here has to be made in read_members too.
constexpr std::array<std::string_view, 8> kMembers = {"host",   "port", "app",         "width",
                                                      "height", "fps",  "bitrateKbps", "codec"};

// The members in their order; null for one not given.
tl::expected<StreamTarget, std::string> read_members(
    const std::array<const json::Value*, 8>& members) {
    StreamTarget target;
    // The host is the only required member. Null is caught here, so it is reported as missing and
    // not as a wrong type.
    if (!members[0] || members[0]->is_null()) return Fault("missing field `host`");
    auto host = text(*members[0]);
    if (!host) return Fault(host.error());
    target.host = std::move(*host);
    auto u16 = [](const json::Value& v) { return unsigned_number<std::uint16_t>(v, "u16"); };
    auto u32 = [](const json::Value& v) { return unsigned_number<std::uint32_t>(v, "u32"); };
    tl::expected<void, std::string> r;
    // The first failing member ends the reading, so with both a bad port and a bad codec only the
    // port is reported.
    if (!(r = optional_member(members[1], target.port, u16))) return Fault(r.error());
    if (!(r = optional_member(members[2], target.app, text))) return Fault(r.error());
    if (!(r = optional_member(members[3], target.width, u32))) return Fault(r.error());
    if (!(r = optional_member(members[4], target.height, u32))) return Fault(r.error());
    if (!(r = optional_member(members[5], target.fps, u32))) return Fault(r.error());
    if (!(r = optional_member(members[6], target.bitrate_kbps, u32))) return Fault(r.error());
    if (!(r = optional_member(members[7], target.codec, text))) return Fault(r.error());
    return target;
}

}  // namespace

tl::expected<StreamTarget, std::string> read_stream_target(const json::Value& value) {
    std::array<const json::Value*, 8> members{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < kMembers.size(); ++i) {
            // Only known names are looked up, so other keys in the object are ignored without an
            // error.
            auto it = value.find(std::string(kMembers[i]));
            if (it != value.end()) members[i] = &*it;
        }
    } else if (value.is_array()) {
        // The array form has no names, so its length must match exactly; an optional member that
        // is not given still needs a null in its place.
        if (value.size() != kMembers.size())
            return Fault(fmt::format(
                "invalid length {}, expected struct StreamTarget with 8 elements", value.size()));
        for (std::size_t i = 0; i < kMembers.size(); ++i) members[i] = &value[i];
    } else {
        return Fault(fmt::format("invalid type: {}, expected struct StreamTarget",
                                 json::describe_value(value)));
    }
    return read_members(members);
}

}  // namespace pelsar::stream
