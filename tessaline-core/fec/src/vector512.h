// Load, store and XOR on 512-bit vectors, for the tier files compiled with AVX512F.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessaline::fec::detail {
namespace {

struct Vector512 {
    using Vector = __m512i;
    static constexpr std::size_t kWidth = 64;
    static constexpr std::size_t kStrip = 4;  // vectors per row and strip
    static constexpr int kRows = 4;           // rows per strip
    static Vector load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(std::uint8_t* p, Vector v) { _mm512_storeu_si512(p, v); }
    static Vector zero() { return _mm512_setzero_si512(); }
    static Vector bit_xor(Vector a, Vector b) { return _mm512_xor_si512(a, b); }
};

}  // namespace
}  // namespace tessaline::fec::detail
