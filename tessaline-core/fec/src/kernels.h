// Each tier's kernels, defined in a file of its own compiled for that tier's instruction set.
// Only declarations here: nothing in this header may be compiled under another tier's flags.
#pragma once

#include <cstddef>
#include <cstdint>

#define TESSALINE_FEC_DECLARE_TIER(tier)                                            \
    namespace tier {                                                                \
    void multiply_accumulate(std::uint8_t* destination, const std::uint8_t* source, \
                             std::uint8_t c, std::size_t length);                   \
    void scale(std::uint8_t* buffer, std::uint8_t c, std::size_t length);           \
    void dot_product(std::uint8_t* const* destinations, int rows,                   \
                     const std::uint8_t* const* sources, int source_count,          \
                     const std::uint8_t* coefficients, std::size_t length);         \
    }

namespace tessaline::fec::detail {
TESSALINE_FEC_DECLARE_TIER(scalar)
TESSALINE_FEC_DECLARE_TIER(ssse3)
TESSALINE_FEC_DECLARE_TIER(ssse3_gfni)
TESSALINE_FEC_DECLARE_TIER(avx2)
TESSALINE_FEC_DECLARE_TIER(avx2_gfni)
TESSALINE_FEC_DECLARE_TIER(avx512)
TESSALINE_FEC_DECLARE_TIER(avx512_gfni)
}  // namespace tessaline::fec::detail

#undef TESSALINE_FEC_DECLARE_TIER
