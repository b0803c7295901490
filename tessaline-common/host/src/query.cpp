/*
 * Converts bytes and numbers to text and back: percent-encoded queries, form pairs, hex, UUIDs and
 * MAC addresses. Writers index one of the two digit tables; readers rely on hex_value, which
 * form_decode applies to each escape and hex_decode_into to each byte. hex_decode, parse_uuid and
 * mac_parse first settle the size or split the text, then let hex_decode_into fill their bytes and
 * pass on or replace its HexError. Bad text given to these three comes back as an error value,
 * whereas a wrongly sized output buffer or a failed random source panics.
 */
#include "query.h"

#include <fmt/format.h>
#include <charconv>

#include "base/panic.h"
#include "base/utf8.h"
#include "tessaline/host/crypto.h"

namespace tessaline::host {
namespace {

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Returns 0 to 15 for a digit of either case and -1 for anything else, so callers must test the
// sign before combining two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Never fails: a "%" without two hex digits after it is kept as it stands, so "%4" and "%zz" pass
// through unchanged while "%41" becomes "A".
std::string form_decode(std::string_view piece) {
    std::string bytes;
    bytes.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 &&
                   hex_value(piece[i + 2]) >= 0) {
            bytes.push_back(
                static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2])));
            // Steps over the two digits just used; the loop's own increment passes the "%".
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // UTF-8 is checked only once all bytes are gathered, because one character can span several
    // escapes, as in "%C3%A9".
    return pelsar::utf8::decode_lossy(bytes);
}

// Decodes exactly `out.size()` bytes; the checks run in the order odd, length, characters.
tl::expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    // Both size checks come before the loop, which reads text[i + 1] and writes out[i / 2] without
    // further bounds tests.
    if (text.size() % 2 != 0) return tl::unexpected(HexError{HexError::Kind::OddLength});
    if (text.size() != out.size() * 2)
        return tl::unexpected(HexError{HexError::Kind::InvalidLength});
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        // The index is the byte offset within the text passed in, counted from zero. Bytes decoded
        // before the bad digit have already been written to out.
        if (hi < 0) return tl::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
        const int lo = hex_value(text[i + 1]);
        if (lo < 0) {
            return tl::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
        }
        // For "1a", hi is 1 and lo is 10, giving 26.
        out[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return {};
}

// The returned view points into the caller's buffer and has no terminating NUL, so it holds only
// until that buffer is reused or destroyed. Eleven characters fit the longest case, "-2147483648";
// the largest unsigned value needs ten.
template <typename T>
std::string_view format_number(T value, NumberBuffer& buffer) {
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) pelsar::panic("number buffer too small");
    return std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

// The digits argument must point to at least 16 characters, since each half byte is used directly
// as an index.
std::string hex_with(std::span<const std::uint8_t> bytes, const char* digits) {
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

void percent_encode(std::string& out, std::string_view bytes) {
    for (const char ch : bytes) {
        // Plain char may be signed, and a byte such as 0xC3 would then be negative and index
        // outside the digit table. As unsigned it splits into 12 and 3 and is written "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kUpperDigits[c >> 4]);
            out.push_back(kUpperDigits[c & 0xF]);
        }
    }
}

void Query::append_pair(std::string_view key, std::string_view value) {
    // The separator depends on first_, not on whether text_ is empty, so a query started from a
    // prefix such as "/path?" gets no "&" before its first pair.
    if (!first_) text_.push_back('&');
    first_ = false;
    percent_encode(text_, key);
    text_.push_back('=');
    percent_encode(text_, value);
}

void append_query_pair(Query& query, std::string_view key, std::string_view value) {
    query.append_pair(key, value);
}

// Splitting happens before decoding, so an escaped "&" or "=" stays inside its key or value.
// "a=1&&b" yields ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        // substr(0, npos) above takes the whole text when no "&" is left; emptying text here then
        // ends the loop.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" divides the piece: "a=b=c" gives key "a" and value "b=c", and "=x"
        // gives an empty key.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(form_decode(piece), std::string());
        } else {
            pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

std::string_view format_i32(std::int32_t value, NumberBuffer& buffer) {
    return format_number(value, buffer);
}

std::string_view format_u32(std::uint32_t value, NumberBuffer& buffer) {
    return format_number(value, buffer);
}

void hex_lower(std::span<const std::uint8_t> bytes, std::span<char> out) {
    // The check precedes the writes because a span does not check its index, and a short buffer
    // would be overrun.
    if (out.size() != bytes.size() * 2) pelsar::panic("hex buffer must be twice the input length");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kLowerDigits[bytes[i] >> 4];
        out[2 * i + 1] = kLowerDigits[bytes[i] & 0xF];
    }
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return hex_with(bytes, kLowerDigits);
}
std::string hex_upper(std::span<const std::uint8_t> bytes) {
    return hex_with(bytes, kUpperDigits);
}

std::string HexError::message() const {
    switch (kind) {
        case Kind::OddLength:
            return "Odd number of digits";
        case Kind::InvalidLength:
            return "Invalid string length";
        case Kind::InvalidCharacter:
            // The {:?} form quotes and escapes the character, which keeps control characters
            // readable in the message.
            return fmt::format("Invalid character {:?} at position {}", character, index);
    }
    return {};
}

std::string HexError::debug() const {
    switch (kind) {
        case Kind::OddLength:
            return "OddLength";
        case Kind::InvalidLength:
            return "InvalidStringLength";
        case Kind::InvalidCharacter:
            return fmt::format("InvalidHexCharacter {{ c: {:?}, index: {} }}", character, index);
    }
    return {};
}

tl::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
    // Tested before the division, which would round an odd length down. With an even length the
    // vector is exactly half as long, so only a bad character can still fail; empty text gives an
    // empty vector.
    if (text.size() % 2 != 0) return tl::unexpected(HexError{HexError::Kind::OddLength});
    std::vector<std::uint8_t> out(text.size() / 2);
    if (auto done = hex_decode_into(text, out); !done) return tl::unexpected(done.error());
    return out;
}

Uuid uuid_v4() {
    Uuid uuid{};
    // The host client's one random source, the one its keys and challenges come from.
    if (!crypto::random_bytes(uuid)) pelsar::panic("the system random source failed");
    // The upper half of byte 6 becomes the version digit 4, and the top two bits of byte 8 become
    // binary 10: 0xFF turns into 0x4F and 0xBF. The other 122 bits stay random.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

std::string uuid_to_string(const Uuid& uuid) {
    const std::string hex = hex_lower(uuid);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
}

tl::expected<Uuid, UuidError> parse_uuid(std::string_view text) {
    constexpr std::string_view kUrn = "urn:uuid:";
    // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces. Wrapped text is
    // therefore always 36 long afterwards and must be hyphenated; bare 32-digit text is accepted
    // only without a wrapper.
    if (text.size() == 45 && text.substr(0, kUrn.size()) == kUrn) {
        text.remove_prefix(kUrn.size());
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    std::string digits;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
            // Rejects both a missing hyphen at the four fixed places and a stray one elsewhere.
            // Passing all 36 positions leaves exactly 32 characters in digits. The reported
            // position counts from 1, after any wrapper is removed.
            if (dash_place != (text[i] == '-')) {
                return tl::unexpected(UuidError{fmt::format(
                    "invalid group at character {}: expected hyphenated groups 8-4-4-4-12",
                    i + 1)});
            }
            if (!dash_place) digits.push_back(text[i]);
        }
    } else if (text.size() == 32) {
        digits = text;
    } else {
        return tl::unexpected(UuidError{fmt::format(
            "invalid length: expected 32 digits or a hyphenated form of 36 characters, found {}",
            text.size())});
    }
    Uuid uuid{};
    // Both branches leave 32 characters for 16 bytes, so the size checks cannot fail here and one
    // message about characters is enough.
    if (auto done = hex_decode_into(digits, uuid); !done) {
        return tl::unexpected(UuidError{"invalid character: expected a hexadecimal digit"});
    }
    return uuid;
}

std::string ParseMacError::message() const {
    if (kind == Kind::TooShort) return "the mac address is too short";
    return "hex: " + hex.message();
}

std::string ParseMacError::debug() const {
    if (kind == Kind::TooShort) return "TooShort";
    return "Hex(" + hex.debug() + ")";
}

std::string mac_to_string(const MacAddress& mac) {
    std::string out;
    // Twelve digits and five colons.
    out.reserve(17);
    for (std::size_t i = 0; i < mac.bytes.size(); ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(kLowerDigits[mac.bytes[i] >> 4]);
        out.push_back(kLowerDigits[mac.bytes[i] & 0xF]);
    }
    return out;
}

std::string mac_debug(const MacAddress& mac) {
    return "MacAddress(" + mac_to_string(mac) + ")";
}

// Each of the six groups needs exactly two digits. "00:1a" decodes both groups and then reports
// TooShort at the third, while "0:1a" fails at once with a Hex error, since groups are decoded as
// they are found.
tl::expected<MacAddress, ParseMacError> mac_parse(std::string_view text) {
    MacAddress mac;
    std::string_view rest = text;
    bool more = true;
    for (std::size_t i = 0; i < mac.bytes.size(); ++i) {
        if (!more) return tl::unexpected(ParseMacError{ParseMacError::Kind::TooShort});
        std::string_view piece = rest;
        if (i + 1 < mac.bytes.size()) {
            const std::size_t colon = rest.find(':');
            if (colon == std::string_view::npos) {
                // The piece still holds the remaining text and is decoded in this round; the
                // missing colon only matters if another byte is wanted.
                more = false;
            } else {
                piece = rest.substr(0, colon);
                rest = rest.substr(colon + 1);
            }
        }
        // The last group takes all that remains, so a seventh group makes it too long and fails as
        // Hex instead of being dropped. An error index counts from the start of the group, not of
        // the whole address.
        if (auto done = hex_decode_into(piece, std::span<std::uint8_t>(&mac.bytes[i], 1)); !done) {
            return tl::unexpected(ParseMacError{ParseMacError::Kind::Hex, done.error()});
        }
    }
    return mac;
}

}  // namespace tessaline::host
