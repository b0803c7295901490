/*
 * Reads and writes STUN messages and computes their HMAC-SHA1 and CRC-32 checks. On the way in,
 * parse checks the header and the attribute framing, copies the datagram and records where the
 * attributes sit; the getters then look one up, check its size and decode it on request. parse
 * does not verify the two checks, so integrity_ok and fingerprint_ok have to be called separately.
 * On the way out, a Writer lays down the header, appends padded attributes and gets its length
 * field and closing checks in finish, which comes last.
 */
#include "link/stun.h"

#include <gnutls/crypto.h>
#include <zlib.h>
#include <algorithm>
#include <cstring>

namespace pelsar::link::stun {
namespace {

// Applied both in finish and in fingerprint_ok, so the two sides must keep the same value.
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

// Big-endian like the other three helpers, and without a bounds check: the caller makes sure the
// bytes exist.
std::uint16_t rd16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t rd32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           p[3];
}

void wr16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void wr32(std::uint8_t* p, std::uint32_t v) {
    wr16(p, static_cast<std::uint16_t>(v >> 16));
    wr16(p + 2, static_cast<std::uint16_t>(v));
}

// A null `xor_id` means the plain form. Otherwise the port is XORed with the cookie's upper half
// (0xA147 on the wire gives 0xA147 ^ 0x2112 = 0x8055, port 32853) and the address with the cookie
// followed by the transaction id, of which IPv4 uses just the cookie.
std::optional<SocketAddress> read_address(std::span<const std::uint8_t> v,
                                          const TransactionId* xor_id) {
    if (v.size() < 4) return std::nullopt;
    const std::uint8_t family = v[1];
    SocketAddress out;
    out.port = rd16(&v[2]);
    std::uint8_t mask[16];
    wr32(mask, kMagicCookie);
    if (xor_id) std::memcpy(mask + 4, xor_id->data(), 12);
    if (xor_id) out.port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
    const std::size_t n = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    // An unknown family, or a value that is not exactly 8 (IPv4) or 20 (IPv6) bytes, gives no
    // address; the copy loop relies on this.
    if (n == 0 || v.size() != 4 + n) return std::nullopt;
    out.ip.v6 = n == 16;
    for (std::size_t i = 0; i < n; ++i)
        out.ip.bytes[i] = xor_id ? static_cast<std::uint8_t>(v[4 + i] ^ mask[i]) : v[4 + i];
    return out;
}

// Asked only about types below 0x8000, so kSoftware, kFingerprint and the two ICE role types need
// no case.
bool known(std::uint16_t t) {
    switch (t) {
        case kMappedAddress:
        case kUsername:
        case kMessageIntegrity:
        case kErrorCode:
        case kUnknownAttributes:
        case kXorMappedAddress:
        case kPriority:
        case kUseCandidate:
            return true;
        default:
            return false;
    }
}

void hmac_sha1(std::string_view key, std::span<const std::uint8_t> data, std::uint8_t out[20]) {
    gnutls_hmac_fast(GNUTLS_MAC_SHA1, key.data(), key.size(), data.data(), data.size(), out);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

}  // namespace

// With duplicates the first in wire order wins. The pointer goes into `attributes` and lasts only
// while that vector is unchanged.
const Attribute* Message::find(std::uint16_t t) const {
    for (const auto& a : attributes)
        if (a.type == t) return &a;
    return nullptr;
}

std::optional<std::string> Message::username() const {
    const auto* a = find(kUsername);
    if (!a) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value(*a).data()), value(*a).size());
}

std::optional<std::uint32_t> Message::priority() const {
    const auto* a = find(kPriority);
    if (!a || value(*a).size() != 4) return std::nullopt;
    return rd32(value(*a).data());
}

std::optional<std::uint64_t> Message::tie_breaker(std::uint16_t t) const {
    const auto* a = find(t);
    if (!a || value(*a).size() != 8) return std::nullopt;
    return (std::uint64_t(rd32(value(*a).data())) << 32) | rd32(value(*a).data() + 4);
}

std::optional<int> Message::error_code() const {
    const auto* a = find(kErrorCode);
    if (!a || value(*a).size() < 4) return std::nullopt;
    // The class sits in the low three bits of the third byte, the number in the fourth: 4 and 87
    // give 487.
    return (value(*a)[2] & 0x07) * 100 + value(*a)[3];
}

std::optional<SocketAddress> Message::xor_mapped_address() const {
    const auto* a = find(kXorMappedAddress);
    return a ? read_address(value(*a), &transaction) : std::nullopt;
}

std::optional<SocketAddress> Message::mapped_address() const {
    const auto* a = find(kMappedAddress);
    return a ? read_address(value(*a), nullptr) : std::nullopt;
}

std::vector<std::uint16_t> Message::unknown_required() const {
    std::vector<std::uint16_t> out;
    for (const auto& a : attributes)
        if (a.type < 0x8000 && !known(a.type)) out.push_back(a.type);
    return out;
}

bool Message::integrity_ok(std::string_view key) const {
    const auto* mi = find(kMessageIntegrity);
    if (!mi || value(*mi).size() != 20) return false;
    // The length field covers the message up to and including MESSAGE-INTEGRITY.
    std::vector<std::uint8_t> covered(bytes.begin(), bytes.begin() + mi->offset);
    // The received length also counts a FINGERPRINT behind the attribute, so the copy gets the
    // length the sender hashed with. 24 is the attribute's 4-byte header plus the 20-byte MAC: at
    // offset 60 the length becomes 64.
    wr16(&covered[2], static_cast<std::uint16_t>(mi->offset + 24 - kHeaderSize));
    std::uint8_t mac[20];
    hmac_sha1(key, covered, mac);
    // Compares in time that does not depend on where the bytes differ.
    return gnutls_memcmp(mac, value(*mi).data(), 20) == 0;
}

bool Message::fingerprint_ok() const {
    const auto* fp = find(kFingerprint);
    if (!fp) return true;
    if (value(*fp).size() != 4) return false;
    // No length patch is needed here: parse accepts FINGERPRINT only as the last attribute, so the
    // received length already ends with it.
    const auto crc = crc32_of(std::span(bytes).first(fp->offset)) ^ kFingerprintXor;
    return crc == rd32(value(*fp).data());
}

bool looks_like_stun(std::span<const std::uint8_t> d) {
    // The size test comes first because rd32 reads bytes 4 to 7.
    return d.size() >= kHeaderSize && d[0] < 2 && rd32(&d[4]) == kMagicCookie;
}

tl::expected<Message, std::string> parse(std::span<const std::uint8_t> d) {
    if (d.size() < kHeaderSize) return tl::unexpected(std::string("STUN iletisi kısa"));
    if ((d[0] & 0xC0) != 0) return tl::unexpected(std::string("STUN iletisi değil"));
    if (rd32(&d[4]) != kMagicCookie) return tl::unexpected(std::string("STUN sihirli sayısı yok"));
    const std::size_t length = rd16(&d[2]);
    if (length % 4 != 0) return tl::unexpected(std::string("STUN uzunluğu 4'ün katı değil"));
    if (kHeaderSize + length != d.size())
        return tl::unexpected(std::string("STUN uzunluğu datagramla uyuşmuyor"));
    Message m;
    m.type = rd16(&d[0]);
    std::copy_n(&d[8], 12, m.transaction.begin());
    // From here on offsets refer to this copy, so the message does not depend on the caller's
    // buffer.
    m.bytes.assign(d.begin(), d.end());
    std::size_t at = kHeaderSize;
    bool after_integrity = false;
    while (at < m.bytes.size()) {
        if (m.bytes.size() - at < 4) return tl::unexpected(std::string("STUN özniteliği kesik"));
        const std::uint16_t type = rd16(&m.bytes[at]);
        const std::size_t len = rd16(&m.bytes[at + 2]);
        // Values are padded to four bytes on the wire: a length of 5 takes up 8. The bounds check
        // uses the padded size, while the attribute keeps the real one.
        const std::size_t padded = (len + 3) & ~std::size_t(3);
        if (m.bytes.size() - at - 4 < padded)
            return tl::unexpected(std::string("STUN özniteliği taşıyor"));
        // Only FINGERPRINT may follow MESSAGE-INTEGRITY, and nothing follows FINGERPRINT.
        if (after_integrity && type != kFingerprint)
            return tl::unexpected(std::string("MESSAGE-INTEGRITY sonrası öznitelik"));
        m.attributes.push_back(Attribute{type, at, len});
        at += 4 + padded;
        if (type == kMessageIntegrity) after_integrity = true;
        if (type == kFingerprint && at != m.bytes.size())
            return tl::unexpected(std::string("FINGERPRINT son öznitelik değil"));
    }
    return m;
}

// Bytes 2 and 3, the length, stay zero until finish sets them.
Writer::Writer(std::uint16_t type, const TransactionId& transaction) : bytes_(kHeaderSize) {
    wr16(&bytes_[0], type);
    wr32(&bytes_[4], kMagicCookie);
    std::copy(transaction.begin(), transaction.end(), bytes_.begin() + 8);
}

void Writer::set_length(std::size_t body) {
    wr16(&bytes_[2], static_cast<std::uint16_t>(body));
}

Writer& Writer::add(std::uint16_t type, std::span<const std::uint8_t> value) {
    const std::size_t at = bytes_.size();
    const std::size_t padded = (value.size() + 3) & ~std::size_t(3);
    // The resize zeroes the padding too. It may move the buffer, so `value` must not point into
    // this writer's own bytes.
    bytes_.resize(at + 4 + padded, 0);
    wr16(&bytes_[at], type);
    wr16(&bytes_[at + 2], static_cast<std::uint16_t>(value.size()));
    std::copy(value.begin(), value.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at + 4));
    return *this;
}

Writer& Writer::add_text(std::uint16_t type, std::string_view text) {
    return add(type, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Writer& Writer::add_u32(std::uint16_t type, std::uint32_t value) {
    std::uint8_t b[4];
    wr32(b, value);
    return add(type, b);
}

Writer& Writer::add_u64(std::uint16_t type, std::uint64_t value) {
    std::uint8_t b[8];
    wr32(b, static_cast<std::uint32_t>(value >> 32));
    wr32(b + 4, static_cast<std::uint32_t>(value));
    return add(type, b);
}

Writer& Writer::add_flag(std::uint16_t type) {
    return add(type, {});
}

Writer& Writer::add_xor_address(std::uint16_t type, const SocketAddress& address) {
    std::uint8_t b[20] = {};
    b[1] = address.ip.v6 ? 0x02 : 0x01;
    wr16(&b[2], address.port ^ static_cast<std::uint16_t>(kMagicCookie >> 16));
    std::uint8_t mask[16];
    wr32(mask, kMagicCookie);
    // The mask takes the transaction id from the header already written, so read_address undoes it
    // with the id of the same message.
    std::copy(bytes_.begin() + 8, bytes_.begin() + 20, mask + 4);
    const std::size_t n = address.ip.v6 ? 16 : 4;
    for (std::size_t i = 0; i < n; ++i)
        b[4 + i] = static_cast<std::uint8_t>(address.ip.bytes[i] ^ mask[i]);
    return add(type, std::span(b, 4 + n));
}

Writer& Writer::add_error(int code, std::string_view reason) {
    std::vector<std::uint8_t> v(4);
    v[2] = static_cast<std::uint8_t>(code / 100);
    v[3] = static_cast<std::uint8_t>(code % 100);
    v.insert(v.end(), reason.begin(), reason.end());
    return add(kErrorCode, v);
}

// The order matters, as each check covers everything before it with a length that already counts
// the check itself. With 40 bytes of attributes the HMAC sees length 64 and the CRC sees 72, which
// is also the final length. The buffer is moved out, so a writer is finished once.
std::vector<std::uint8_t> Writer::finish(std::string_view key, bool fingerprint) {
    if (!key.empty()) {
        set_length(bytes_.size() + 24 - kHeaderSize);
        std::uint8_t mac[20];
        hmac_sha1(key, bytes_, mac);
        add(kMessageIntegrity, mac);
    }
    if (fingerprint) {
        set_length(bytes_.size() + 8 - kHeaderSize);
        add_u32(kFingerprint, crc32_of(bytes_) ^ kFingerprintXor);
    }
    set_length(bytes_.size() - kHeaderSize);
    return std::move(bytes_);
}

TransactionId random_transaction() {
    TransactionId id;
    gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
    return id;
}

}  // namespace pelsar::link::stun
