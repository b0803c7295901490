// 128-bit tier: nibble lookups with PSHUFB. Compiled with -mssse3 only.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector128.h"

namespace tessaline::fec::detail {
namespace {

struct Ssse3Ops : Vector128 {
    struct Constant {
        __m128i low, high;
    };
    static Constant prepare(std::uint8_t c) { return {load(tables.low[c]), load(tables.high[c])}; }
    // Multiplication distributes over XOR, so both nibbles are looked up apart and their products
    // XORed: byte 0xA7 takes entry 7 of low and entry 10 of high.
    static Vector mul(Vector x, const Constant& k) {
        const __m128i mask = _mm_set1_epi8(0x0F);
        const __m128i lo = _mm_and_si128(x, mask);
        // The 64-bit shift drags in bits of the neighbouring byte; the mask clears them.
        const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), mask);
        return _mm_xor_si128(_mm_shuffle_epi8(k.low, lo), _mm_shuffle_epi8(k.high, hi));
    }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(ssse3, Ssse3Ops)
