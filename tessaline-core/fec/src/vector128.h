// Load, store and XOR on 128-bit vectors, for the tier files compiled with SSSE3.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessaline::fec::detail {
namespace {

struct Vector128 {
    using Vector = __m128i;
    static constexpr std::size_t kWidth = 16;
    static constexpr std::size_t kStrip = 2;  // vectors per row and strip
    static constexpr int kRows = 4;           // rows per strip
    static Vector load(const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void store(std::uint8_t* p, Vector v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    }
    static Vector zero() { return _mm_setzero_si128(); }
    static Vector bit_xor(Vector a, Vector b) { return _mm_xor_si128(a, b); }
};

}  // namespace
}  // namespace tessaline::fec::detail
