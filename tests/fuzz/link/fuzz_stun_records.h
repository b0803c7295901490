// What the link fuzz targets share: the input as records (a kind byte, a 16-bit big-endian
// length, the bytes), and STUN messages made from a record's bytes read as attributes, with
// the integrity and fingerprint that a peer knowing the password would give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "link/stun.h"

namespace pelsar::link::fuzzing {

struct Record {
    std::uint8_t kind;
    std::span<const std::uint8_t> bytes;
};

// The next record of `input`, which it then no longer holds; none at the end.
inline std::optional<Record> next_record(std::span<const std::uint8_t>& input) {
    if (input.size() < 3) return std::nullopt;
    const std::size_t len = std::min<std::size_t>((input[1] << 8) | input[2], input.size() - 3);
    Record r{input[0], input.subspan(3, len)};
    input = input.subspan(3 + len);
    return r;
}

// A message of `type` whose attributes are read from `body` (type, length, value, padding; the
// first one that runs past the end stops the reading). MESSAGE-INTEGRITY and FINGERPRINT from the
// body are left out: the message gets its own, made with `key`.
inline std::vector<std::uint8_t> signed_message(std::uint16_t type,
                                                const stun::TransactionId& transaction,
                                                std::span<const std::uint8_t> body,
                                                std::string_view username, std::string_view key) {
    stun::Writer w(type, transaction);
    bool has_username = false;
    for (std::size_t at = 0; at + 4 <= body.size();) {
        const std::uint16_t t = static_cast<std::uint16_t>((body[at] << 8) | body[at + 1]);
        const std::size_t len = (body[at + 2] << 8) | body[at + 3];
        if (at + 4 + len > body.size()) break;
        if (t != stun::kMessageIntegrity && t != stun::kFingerprint) {
            w.add(t, body.subspan(at + 4, len));
            has_username |= t == stun::kUsername;
        }
        at += 4 + ((len + 3) & ~std::size_t(3));
    }
    if (!has_username && !username.empty()) w.add_text(stun::kUsername, username);
    return w.finish(key, true);
}

}  // namespace pelsar::link::fuzzing
