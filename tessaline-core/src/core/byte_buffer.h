// Bounded reads and writes of integers in either byte order over a window of caller memory.
// Every operation checks the bounds first and changes nothing when they do not allow it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessaline::core {

enum ByteOrder : int { kLittleEndian = 1, kBigEndian = 2 };

struct ByteBuffer {
    std::uint8_t* data = nullptr;  // base + offset
    std::uint32_t length = 0;
    std::uint32_t position = 0;
    ByteOrder order = kLittleEndian;
};

void buffer_init(ByteBuffer& buffer, void* base, std::uint32_t offset, std::uint32_t length,
                 ByteOrder order);
bool buffer_advance(ByteBuffer& buffer, std::uint32_t n);
// On failure `out` is filled with n zero bytes.
bool buffer_read_bytes(ByteBuffer& buffer, void* out, std::uint32_t n);
// On failure the value is 0.
bool buffer_read_u8(ByteBuffer& buffer, std::uint8_t& value);
bool buffer_read_u16(ByteBuffer& buffer, std::uint16_t& value);
bool buffer_read_u32(ByteBuffer& buffer, std::uint32_t& value);
bool buffer_write_u8(ByteBuffer& buffer, std::uint8_t value);
bool buffer_write_u16(ByteBuffer& buffer, std::uint16_t value);
bool buffer_write_u32(ByteBuffer& buffer, std::uint32_t value);
bool buffer_write_u64(ByteBuffer& buffer, std::uint64_t value);
std::uint32_t buffer_remaining(const ByteBuffer& buffer);

}  // namespace tessaline::core
