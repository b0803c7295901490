// 512-bit tier: VGF2P8AFFINEQB on zmm. Needs AVX512F and GFNI only (no byte-granular AVX512BW
// instruction is used), so it is compiled with -mavx512f -mgfni and nothing more.
#include <immintrin.h>

#include "kernel_loops.h"
#include "kernels.h"
#include "vector512.h"

namespace tessaline::fec::detail {
namespace {

// g++ 12 declares the 512-bit GFNI intrinsics for AVX512BW targets only, though the unmasked
// instruction needs AVX512F alone; the instruction is written out so this file asks for no more
// than the tier's features. The matrix is read straight from the table with an embedded
// broadcast.
struct Avx512GfniOps : Vector512 {
    using Constant = const std::uint64_t*;
    static Constant prepare(std::uint8_t c) { return &tables.affine[c]; }
    static Vector mul(Vector x, Constant k) {
        Vector product;
        __asm__("vgf2p8affineqb $0, %2%{1to8%}, %1, %0" : "=v"(product) : "v"(x), "m"(*k));
        return product;
    }
};

}  // namespace
}  // namespace tessaline::fec::detail

TESSALINE_FEC_DEFINE_TIER(avx512_gfni, Avx512GfniOps)
