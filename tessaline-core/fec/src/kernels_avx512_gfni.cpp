// 512-bit tier: VGF2P8AFFINEQB on zmm. Needs AVX512F and GFNI only (no byte-granular AVX512BW
// instruction is used), so it is compiled with -mavx512f -mgfni and nothing more.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector512.h"

namespace tessaline::fec::detail {
namespace {

struct Avx512GfniOps : Vector512 {
    using Constant = __m512i;
    static Constant prepare(std::uint8_t c) {
        return _mm512_set1_epi64(static_cast<long long>(tables.affine[c]));
    }
    static Vector mul(Vector x, Constant k) { return _mm512_gf2p8affine_epi64_epi8(x, k, 0); }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(avx512_gfni, Avx512GfniOps)
