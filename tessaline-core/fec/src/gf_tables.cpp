/*
 * Computes the field's lookup tables at compile time, and fills the larger product table from
 * their logarithms at run time. That table reads as all zeros until build_product_table has run,
 * so the call must come before any lookup in it.
 */
#include "gf_tables.h"

#include <mutex>

namespace tessaline::fec::detail {
namespace {

constexpr unsigned kPolynomial = 0x11D;

// Carry-less multiply and reduce: the definition the lookup tables are checked against.
constexpr std::uint8_t slow_mul(unsigned a, unsigned b) {
    unsigned result = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1) result ^= a;
        a <<= 1;
        if (a & 0x100) a ^= kPolynomial;
    }
    return static_cast<std::uint8_t>(result);
}

constexpr ConstantTables make_tables() {
    ConstantTables t{};
    unsigned x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<std::uint8_t>(x);
        // The second copy lets a sum of two logarithms, at most 254 + 254 = 508, index exp without
        // a modulo.
        t.exp[i + 255] = static_cast<std::uint8_t>(x);
        t.log[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        if (x & 0x100) x ^= kPolynomial;
    }
    t.log[0] = 255;
    t.inv[0] = 0;
    // The modulo matters for a = 1 alone, whose log 0 would otherwise give index 255.
    for (int a = 1; a < 256; ++a) t.inv[a] = t.exp[(255 - t.log[a]) % 255];
    for (int a = 0; a < 256; ++a) {
        for (int n = 0; n < 16; ++n) {
            t.low[a][n] = slow_mul(a, n);
            t.high[a][n] = slow_mul(a, n << 4);
        }
        std::uint64_t matrix = 0;
        for (int j = 0; j < 8; ++j) {
            const std::uint8_t column = slow_mul(a, 1u << j);
            for (int i = 0; i < 8; ++i) {
                // Row i, which yields output bit i, sits in byte 7 - i; a = 1 gives
                // 0x0102040810204080, the identity.
                if (column & (1u << i)) matrix |= std::uint64_t{1} << ((7 - i) * 8 + j);
            }
        }
        t.affine[a] = matrix;
    }
    return t;
}

static_assert(slow_mul(2, 0x80) == 0x1D, "reduction by x^8 + x^4 + x^3 + x^2 + 1");

std::once_flag product_once;

}  // namespace

alignas(64) constinit const ConstantTables tables = make_tables();
alignas(64) std::uint8_t product[256][256];

void build_product_table() {
    std::call_once(product_once, [] {
        // Row and column 0 keep their static zeros, since log[0] = 255 would produce nonzero
        // products.
        for (int a = 1; a < 256; ++a) {
            for (int b = 1; b < 256; ++b) product[a][b] = tables.exp[tables.log[a] + tables.log[b]];
        }
    });
}

}  // namespace tessaline::fec::detail
