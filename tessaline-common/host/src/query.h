// Text tools shared by the host requests and answers: the query writer and reader, fixed-buffer
// number writers, lower-case hex, version-4 UUIDs and the host's MAC address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tessaline::host {

// A query under construction: pairs are percent-encoded so that only ASCII letters, digits and
// "-._~" stay as they are (a space becomes %20, never "+").
class Query {
  public:
    Query() = default;
    // Starts after a text already written (the path and "?"); the next pair gets no "&".
    explicit Query(std::string prefix) : text_(std::move(prefix)) {}

    void append_pair(std::string_view key, std::string_view value);
    const std::string& text() const { return text_; }
    std::string take() && { return std::move(text_); }

  private:
    std::string text_;
    bool first_ = true;
};

void append_query_pair(Query& query, std::string_view key, std::string_view value);
void percent_encode(std::string& out, std::string_view bytes);

// application/x-www-form-urlencoded pairs in order: empty pieces skipped, "+" read as a space,
// percent escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view text);

// Decimal text borrowed from the caller's 11-byte buffer; never allocates.
using NumberBuffer = std::array<char, 11>;
std::string_view format_i32(std::int32_t value, NumberBuffer& buffer);
std::string_view format_u32(std::uint32_t value, NumberBuffer& buffer);

// Two lower-case digits per byte; `out` must be exactly twice as long as `bytes`.
void hex_lower(std::span<const std::uint8_t> bytes, std::span<char> out);
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_upper(std::span<const std::uint8_t> bytes);

struct HexError {
    enum class Kind { OddLength, InvalidLength, InvalidCharacter };
    Kind kind;
    char character = 0;
    std::size_t index = 0;

    std::string message() const;
    std::string debug() const;
    bool operator==(const HexError&) const = default;
};

// Digits of either case, even count.
tl::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

using Uuid = std::array<std::uint8_t, 16>;

// Random version 4 (RFC 4122 variant) from the operating system's random source.
Uuid uuid_v4();
// 8-4-4-4-12 lower-case hex digits.
std::string uuid_to_string(const Uuid& uuid);

struct UuidError {
    std::string text;
    std::string message() const { return text; }
};

// Plain 32 digits, hyphenated, hyphenated in braces, or behind "urn:uuid:".
tl::expected<Uuid, UuidError> parse_uuid(std::string_view text);

struct MacAddress {
    std::array<std::uint8_t, 6> bytes{};
    bool operator==(const MacAddress&) const = default;
};

struct ParseMacError {
    enum class Kind { TooShort, Hex };
    Kind kind;
    HexError hex{};  // Hex only

    std::string message() const;
    std::string debug() const;
};

std::string mac_to_string(const MacAddress& mac);
std::string mac_debug(const MacAddress& mac);  // "MacAddress(00:1a:...)"
tl::expected<MacAddress, ParseMacError> mac_parse(std::string_view text);

}  // namespace tessaline::host
