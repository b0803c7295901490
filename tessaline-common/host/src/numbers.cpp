/*
 * Parses decimal text into fixed-width integers through one template behind the three public
 * functions, and words the failures. Each digit is checked against the type's limit before it is
 * added, so the arithmetic itself does not overflow.
 */
#include "numbers.h"

#include <limits>

namespace tessaline::host {
namespace {

template <typename T>
tl::expected<T, IntError> parse_integer(std::string_view text) {
    using Kind = IntError::Kind;
    // Empty is reported only for text with no characters; a lone sign is an InvalidDigit.
    if (text.empty()) return tl::unexpected(IntError{Kind::Empty});
    bool negative = false;
    // For unsigned types "-" is not taken as a sign, so "-5" fails in the loop with InvalidDigit.
    if (text.front() == '+' || (std::numeric_limits<T>::is_signed && text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) return tl::unexpected(IntError{Kind::InvalidDigit});
    }
    // Accumulate towards the sign so that the most negative value fits.
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return tl::unexpected(IntError{Kind::InvalidDigit});
        const T digit = static_cast<T>(c - '0');
        if (negative) {
            // For int32 at -214748364, digit 8 gives the limit -214748364 and passes, making
            // -2147483648; digit 9 gives -214748363 and is NegOverflow.
            if (value < (std::numeric_limits<T>::min() + digit) / 10) {
                return tl::unexpected(IntError{Kind::NegOverflow});
            }
            value = static_cast<T>(value * 10 - digit);
        } else {
            // For uint16 at 6553, digit 5 gives the limit 6553 and passes, making 65535; digit 6
            // gives 6552 and is PosOverflow.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) {
                return tl::unexpected(IntError{Kind::PosOverflow});
            }
            value = static_cast<T>(value * 10 + digit);
        }
    }
    return value;
}

}  // namespace

std::string IntError::message() const {
    switch (kind) {
        case Kind::Empty:
            return "cannot parse integer from empty string";
        case Kind::InvalidDigit:
            return "invalid digit found in string";
        case Kind::PosOverflow:
            return "number too large to fit in target type";
        case Kind::NegOverflow:
            return "number too small to fit in target type";
    }
    // Reached only if kind holds a value outside the enumeration.
    return {};
}

std::string IntError::debug() const {
    const char* name = "Empty";
    switch (kind) {
        case Kind::Empty:
            name = "Empty";
            break;
        case Kind::InvalidDigit:
            name = "InvalidDigit";
            break;
        case Kind::PosOverflow:
            name = "PosOverflow";
            break;
        case Kind::NegOverflow:
            name = "NegOverflow";
            break;
    }
    return std::string("ParseIntError { kind: ") + name + " }";
}

tl::expected<std::uint16_t, IntError> parse_u16(std::string_view text) {
    return parse_integer<std::uint16_t>(text);
}
tl::expected<std::uint32_t, IntError> parse_u32(std::string_view text) {
    return parse_integer<std::uint32_t>(text);
}
tl::expected<std::int32_t, IntError> parse_i32(std::string_view text) {
    return parse_integer<std::int32_t>(text);
}

}  // namespace tessaline::host
