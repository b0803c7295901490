/*
 * Moves integers and raw bytes through a cursor over caller memory. Reads, writes and skips first
 * ask fits whether enough is left, and position advances only on success. The typed functions wrap
 * two templates that work byte by byte, so neither the machine's own byte order nor the alignment
 * of the address matters.
 */
#include "core/byte_buffer.h"

#include <cstring>

namespace tessaline::core {
namespace {

// Comparing n with the difference avoids the 32-bit wraparound that position + n could have, and
// the first test keeps the subtraction from wrapping. With length 10 and position 8, n = 2 fits
// and n = 3 does not.
bool fits(const ByteBuffer& buffer, std::uint32_t n) {
    return buffer.position <= buffer.length && n <= buffer.length - buffer.position;
}

template <typename T>
bool read_integer(ByteBuffer& buffer, T& value) {
    value = 0;
    if (!fits(buffer, sizeof(T))) return false;
    const std::uint8_t* p = buffer.data + buffer.position;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        // For two bytes the big-endian shifts are 8 then 0, so 0x12 0x34 gives 0x1234; the
        // little-endian shifts 0 then 8 give 0x3412.
        const std::size_t shift = buffer.order == kBigEndian ? (sizeof(T) - 1 - i) * 8 : i * 8;
        // Without the inner cast a byte would be promoted to int, and a shift by 24 could reach
        // the sign bit.
        v = static_cast<T>(v | static_cast<T>(static_cast<T>(p[i]) << shift));
    }
    value = v;
    buffer.position += sizeof(T);
    return true;
}

template <typename T>
bool write_integer(ByteBuffer& buffer, T value) {
    if (!fits(buffer, sizeof(T))) return false;
    std::uint8_t* p = buffer.data + buffer.position;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        const std::size_t shift = buffer.order == kBigEndian ? (sizeof(T) - 1 - i) * 8 : i * 8;
        p[i] = static_cast<std::uint8_t>(value >> shift);
    }
    buffer.position += sizeof(T);
    return true;
}

}  // namespace

// The caller must provide at least offset + length bytes at base; nothing here can check that.
void buffer_init(ByteBuffer& buffer, void* base, std::uint32_t offset, std::uint32_t length,
                 ByteOrder order) {
    buffer.data = static_cast<std::uint8_t*>(base) + offset;
    buffer.length = length;
    buffer.position = 0;
    buffer.order = order;
}

bool buffer_advance(ByteBuffer& buffer, std::uint32_t n) {
    if (!fits(buffer, n)) return false;
    buffer.position += n;
    return true;
}

bool buffer_read_bytes(ByteBuffer& buffer, void* out, std::uint32_t n) {
    if (!fits(buffer, n)) {
        if (n > 0) std::memset(out, 0, n);
        return false;
    }
    if (n > 0) std::memcpy(out, buffer.data + buffer.position, n);
    buffer.position += n;
    return true;
}

bool buffer_read_u8(ByteBuffer& buffer, std::uint8_t& value) {
    return read_integer(buffer, value);
}
bool buffer_read_u16(ByteBuffer& buffer, std::uint16_t& value) {
    return read_integer(buffer, value);
}
bool buffer_read_u32(ByteBuffer& buffer, std::uint32_t& value) {
    return read_integer(buffer, value);
}
bool buffer_write_u8(ByteBuffer& buffer, std::uint8_t value) {
    return write_integer(buffer, value);
}
bool buffer_write_u16(ByteBuffer& buffer, std::uint16_t value) {
    return write_integer(buffer, value);
}
bool buffer_write_u32(ByteBuffer& buffer, std::uint32_t value) {
    return write_integer(buffer, value);
}
bool buffer_write_u64(ByteBuffer& buffer, std::uint64_t value) {
    return write_integer(buffer, value);
}

std::uint32_t buffer_remaining(const ByteBuffer& buffer) {
    return buffer.position <= buffer.length ? buffer.length - buffer.position : 0;
}

}  // namespace tessaline::core
