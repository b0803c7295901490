// 128-bit tier: GF2P8AFFINEQB with the constant's bit matrix. Compiled with -mssse3 -mgfni.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector128.h"

namespace tessaline::fec::detail {
namespace {

struct Ssse3GfniOps : Vector128 {
    using Constant = __m128i;
    static Constant prepare(std::uint8_t c) {
        return _mm_set1_epi64x(static_cast<long long>(tables.affine[c]));
    }
    static Vector mul(Vector x, Constant k) { return _mm_gf2p8affine_epi64_epi8(x, k, 0); }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(ssse3_gfni, Ssse3GfniOps)
