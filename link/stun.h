// STUN messages (RFC 5389) as ICE uses them: reading a datagram into a message that keeps its
// own copy of the bytes and finds its attributes by their place in them, checking MESSAGE-INTEGRITY
// and FINGERPRINT, and writing requests and responses. Reading never looks past the datagram.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "link/address.h"

namespace pelsar::link::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

// Message types of the Binding method.
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingIndication = 0x0011;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;

enum Attr : std::uint16_t {
    kMappedAddress = 0x0001,
    kUsername = 0x0006,
    kMessageIntegrity = 0x0008,
    kErrorCode = 0x0009,
    kUnknownAttributes = 0x000A,
    kXorMappedAddress = 0x0020,
    kPriority = 0x0024,
    kUseCandidate = 0x0025,
    kSoftware = 0x8022,
    kFingerprint = 0x8028,
    kIceControlled = 0x8029,
    kIceControlling = 0x802A,
};

using TransactionId = std::array<std::uint8_t, 12>;

// Where an attribute sits in its message's bytes; a copied message finds it in its own.
struct Attribute {
    std::uint16_t type;
    std::size_t offset;  // of the attribute header inside the message bytes
    std::size_t length;  // of the value, without padding
};

struct Message {
    std::uint16_t type = 0;
    TransactionId transaction{};
    std::vector<Attribute> attributes;  // in wire order
    std::vector<std::uint8_t> bytes;    // the whole datagram as received

    const Attribute* find(std::uint16_t type) const;
    std::span<const std::uint8_t> value(const Attribute& a) const {
        return std::span(bytes).subspan(a.offset + 4, a.length);
    }
    std::optional<std::string> username() const;
    std::optional<std::uint32_t> priority() const;
    std::optional<std::uint64_t> tie_breaker(std::uint16_t attr) const;
    bool has(std::uint16_t t) const { return find(t) != nullptr; }
    // The error class and number of an ERROR-CODE attribute (for example 487).
    std::optional<int> error_code() const;
    std::optional<SocketAddress> xor_mapped_address() const;
    std::optional<SocketAddress> mapped_address() const;
    // Comprehension-required attribute types this reader does not know.
    std::vector<std::uint16_t> unknown_required() const;

    // HMAC-SHA1 over the message up to MESSAGE-INTEGRITY, with `key` (the ICE password). False
    // when the attribute is missing.
    bool integrity_ok(std::string_view key) const;
    // CRC-32 check; true when the message carries no FINGERPRINT.
    bool fingerprint_ok() const;
};

// The quick test a receiver uses to tell STUN from other protocols on one socket.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

tl::expected<Message, std::string> parse(std::span<const std::uint8_t> datagram);

// Builds one message; attributes are written in the order added.
class Writer {
  public:
    Writer(std::uint16_t type, const TransactionId& transaction);
    Writer& add(std::uint16_t type, std::span<const std::uint8_t> value);
    Writer& add_text(std::uint16_t type, std::string_view text);
    Writer& add_u32(std::uint16_t type, std::uint32_t value);
    Writer& add_u64(std::uint16_t type, std::uint64_t value);
    Writer& add_flag(std::uint16_t type);
    Writer& add_xor_address(std::uint16_t type, const SocketAddress& address);
    Writer& add_error(int code, std::string_view reason);
    // Adds MESSAGE-INTEGRITY with `key` when it is not empty, then FINGERPRINT when asked.
    std::vector<std::uint8_t> finish(std::string_view key, bool fingerprint);

  private:
    std::vector<std::uint8_t> bytes_;
    void set_length(std::size_t body);
};

TransactionId random_transaction();

}  // namespace pelsar::link::stun
