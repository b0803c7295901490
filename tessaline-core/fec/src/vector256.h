// Load, store and XOR on 256-bit vectors, for the tier files compiled with AVX2.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace tessaline::fec::detail {
namespace {

struct Vector256 {
    using Vector = __m256i;
    static constexpr std::size_t kWidth = 32;
    static constexpr std::size_t kStrip = 2;  // vectors per row and strip
    static constexpr int kRows = 4;           // rows per strip
    static Vector load(const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void store(std::uint8_t* p, Vector v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    static Vector zero() { return _mm256_setzero_si256(); }
    static Vector bit_xor(Vector a, Vector b) { return _mm256_xor_si256(a, b); }
};

}  // namespace
}  // namespace tessaline::fec::detail
