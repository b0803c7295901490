// The field's tables. Plain data only: the per-tier kernel files include this header under their
// own instruction-set flags, so it must not define any function.
#pragma once

#include <cstdint>

namespace tessaline::fec::detail {

struct ConstantTables {
    std::uint8_t exp[512];       // exp[i] = 2^i for i < 510; the last two are 0
    std::uint8_t log[256];       // log[0] = 255, never used for a product
    std::uint8_t inv[256];       // inv[0] = 0
    std::uint8_t low[256][16];   // low[a][n] = a * n
    std::uint8_t high[256][16];  // high[a][n] = a * (n << 4)
    std::uint64_t affine[256];   // x -> a * x as GF2P8AFFINEQB reads its matrix
};

// Hidden: the vector kernels address them directly rather than through the GOT.
extern const ConstantTables tables __attribute__((visibility("hidden")));
// product[a][b] = a * b; filled once per process by build_product_table().
extern std::uint8_t product[256][256] __attribute__((visibility("hidden")));

void build_product_table();

}  // namespace tessaline::fec::detail
