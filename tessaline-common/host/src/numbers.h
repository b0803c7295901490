// Decimal numbers in host answers: digits with an optional leading "+" ("-" too for signed
// types), no blanks, no overflow.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tessaline::host {

struct IntError {
    enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
    Kind kind;

    std::string message() const;
    std::string debug() const;  // "ParseIntError { kind: InvalidDigit }"
    bool operator==(const IntError&) const = default;
};

tl::expected<std::uint16_t, IntError> parse_u16(std::string_view text);
tl::expected<std::uint32_t, IntError> parse_u32(std::string_view text);
tl::expected<std::int32_t, IntError> parse_i32(std::string_view text);

}  // namespace tessaline::host
