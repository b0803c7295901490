// 512-bit tier: nibble lookups with VPSHUFB on zmm, which is an AVX512BW instruction: this tier is
// chosen only when the processor has AVX512BW as well as AVX512F. Compiled with
// -mavx512f -mavx512bw.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector512.h"

namespace tessaline::fec::detail {
namespace {

struct Avx512Ops : Vector512 {
    struct Constant {
        __m512i low, high;
    };
    static Constant prepare(std::uint8_t c) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.low[c]));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tables.high[c]));
        // The zero-masked forms: the plain ones start from an "undefined" vector that g++ 12
        // reports as uninitialised.
        return {_mm512_maskz_broadcast_i32x4(0xFFFF, low),
                _mm512_maskz_broadcast_i32x4(0xFFFF, high)};
    }
    static Vector mul(Vector x, const Constant& k) {
        const __m512i mask = _mm512_set1_epi8(0x0F);
        const __m512i lo = _mm512_and_si512(x, mask);
        using Lanes = unsigned long long __attribute__((vector_size(64)));
        const __m512i hi =
            _mm512_and_si512(reinterpret_cast<__m512i>(reinterpret_cast<Lanes>(x) >> 4), mask);
        return _mm512_xor_si512(_mm512_shuffle_epi8(k.low, lo), _mm512_shuffle_epi8(k.high, hi));
    }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(avx512, Avx512Ops)
