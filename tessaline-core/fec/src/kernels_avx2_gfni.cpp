// 256-bit tier: VGF2P8AFFINEQB with the constant's bit matrix. Compiled with -mavx2 -mgfni.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector256.h"

namespace tessaline::fec::detail {
namespace {

struct Avx2GfniOps : Vector256 {
    using Constant = __m256i;
    static Constant prepare(std::uint8_t c) {
        return _mm256_set1_epi64x(static_cast<long long>(tables.affine[c]));
    }
    static Vector mul(Vector x, Constant k) { return _mm256_gf2p8affine_epi64_epi8(x, k, 0); }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(avx2_gfni, Avx2GfniOps)
