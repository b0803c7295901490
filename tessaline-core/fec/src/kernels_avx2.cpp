// 256-bit tier: nibble lookups with VPSHUFB, the 16-byte tables in both lanes. Compiled with
// -mavx2.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector256.h"

namespace tessaline::fec::detail {
namespace {

struct Avx2Ops : Vector256 {
    struct Constant {
        __m256i low, high;
    };
    static Constant prepare(std::uint8_t c) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.low[c]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.high[c]));
        // The byte shuffle looks up within each 128-bit lane separately, so both lanes need the
        // whole table.
        return {_mm256_broadcastsi128_si256(low), _mm256_broadcastsi128_si256(high)};
    }
    static Vector mul(Vector x, const Constant& k) {
        const __m256i mask = _mm256_set1_epi8(0x0F);
        const __m256i lo = _mm256_and_si256(x, mask);
        // The 64-bit shift drags bits in from the neighbouring byte; the mask clears them, leaving
        // an index of 0 to 15.
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
        // Multiplication distributes over XOR: for x = 0x53 this is c * 0x03 ^ c * 0x50, from
        // low[3] and high[5].
        return _mm256_xor_si256(_mm256_shuffle_epi8(k.low, lo), _mm256_shuffle_epi8(k.high, hi));
    }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(avx2, Avx2Ops)
