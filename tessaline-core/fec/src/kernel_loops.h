// The loop shapes every vector tier shares. Included only by the per-tier files, each of which
// supplies an Ops type (vector load/store/xor, a prepared constant and its multiply) and compiles
// this under its own instruction-set flags; everything here has internal linkage so no copy can
// leak into code that runs on another processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gf_tables.h"

namespace tessaline::fec::detail {
namespace {

inline void xor_bytes(std::uint8_t* destination, const std::uint8_t* source, std::size_t i,
                      std::size_t length) {
    for (; i + 8 <= length; i += 8) {
        std::uint64_t d, s;
        __builtin_memcpy(&d, destination + i, 8);
        __builtin_memcpy(&s, source + i, 8);
        d ^= s;
        __builtin_memcpy(destination + i, &d, 8);
    }
    for (; i < length; ++i) destination[i] ^= source[i];
}

// destination = c * source, XORed into what it held when ACCUMULATE; the scale kernel is the
// in-place form (source == destination) without accumulation.
template <class Ops, bool ACCUMULATE>
inline void multiply_vector(std::uint8_t* destination, const std::uint8_t* source,
                            const typename Ops::Constant& k) {
    const auto product = Ops::mul(Ops::load(source), k);
    Ops::store(destination, ACCUMULATE ? Ops::bit_xor(Ops::load(destination), product) : product);
}

// The last bytes, fewer than one vector, go through one vector step on zero-padded copies: for
// short shards (audio) a table walk over them would cost more than the rest of the shard.
template <class Ops, bool ACCUMULATE>
inline void multiply_tail(std::uint8_t* destination, const std::uint8_t* source,
                          const typename Ops::Constant& k, std::size_t tail) {
    alignas(64) std::uint8_t in[Ops::kWidth] = {};
    alignas(64) std::uint8_t out[Ops::kWidth] = {};
    __builtin_memcpy(in, source, tail);
    if (ACCUMULATE) __builtin_memcpy(out, destination, tail);
    multiply_vector<Ops, ACCUMULATE>(out, in, k);
    __builtin_memcpy(destination, out, tail);
}

template <class Ops, bool ACCUMULATE>
void multiply_loop(std::uint8_t* destination, const std::uint8_t* source, std::uint8_t c,
                   std::size_t length) {
    constexpr std::size_t W = Ops::kWidth;
    std::size_t i = 0;
    const typename Ops::Constant k = Ops::prepare(c);
    for (; i + 4 * W <= length; i += 4 * W) {
        multiply_vector<Ops, ACCUMULATE>(destination + i, source + i, k);
        multiply_vector<Ops, ACCUMULATE>(destination + i + W, source + i + W, k);
        multiply_vector<Ops, ACCUMULATE>(destination + i + 2 * W, source + i + 2 * W, k);
        multiply_vector<Ops, ACCUMULATE>(destination + i + 3 * W, source + i + 3 * W, k);
    }
    for (; i + W <= length; i += W)
        multiply_vector<Ops, ACCUMULATE>(destination + i, source + i, k);
    if (i < length) multiply_tail<Ops, ACCUMULATE>(destination + i, source + i, k, length - i);
}

template <class Ops>
void multiply_accumulate_loop(std::uint8_t* destination, const std::uint8_t* source, std::uint8_t c,
                              std::size_t length) {
    if (c == 0) return;
    if (c == 1) {
        std::size_t i = 0;
        for (; i + Ops::kWidth <= length; i += Ops::kWidth) {
            Ops::store(destination + i,
                       Ops::bit_xor(Ops::load(destination + i), Ops::load(source + i)));
        }
        xor_bytes(destination, source, i, length);
        return;
    }
    multiply_loop<Ops, true>(destination, source, c, length);
}

template <class Ops>
void scale_loop(std::uint8_t* buffer, std::uint8_t c, std::size_t length) {
    multiply_loop<Ops, false>(buffer, buffer, c, length);
}

// ROWS destinations x STRIP vectors of accumulators stay in registers while every source
// streams past once. No test for coefficients 0 and 1 here: a multiply costs less than the
// branch, and the tables of 0 and 1 give 0 and the identity.
template <class Ops, int ROWS, int STRIP>
inline void dot_strip(std::uint8_t* const* destinations, const std::uint8_t* const* sources,
                      int source_count, const std::uint8_t* coefficients, std::size_t i) {
    constexpr std::size_t W = Ops::kWidth;
    typename Ops::Vector acc[ROWS][STRIP];
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 16
        for (int s = 0; s < STRIP; ++s) acc[r][s] = Ops::zero();
    }
    for (int j = 0; j < source_count; ++j) {
        typename Ops::Vector in[STRIP];
#pragma GCC unroll 16
        for (int s = 0; s < STRIP; ++s) in[s] = Ops::load(sources[j] + i + s * W);
#pragma GCC unroll 16
        for (int r = 0; r < ROWS; ++r) {
            const typename Ops::Constant k = Ops::prepare(coefficients[r * source_count + j]);
#pragma GCC unroll 16
            for (int s = 0; s < STRIP; ++s) acc[r][s] = Ops::bit_xor(acc[r][s], Ops::mul(in[s], k));
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 16
        for (int s = 0; s < STRIP; ++s) Ops::store(destinations[r] + i + s * W, acc[r][s]);
    }
}

// Rows in groups of Ops::kRows, the last group smaller.
template <class Ops, int STRIP>
inline void dot_rows(std::uint8_t* const* destinations, int rows,
                     const std::uint8_t* const* sources, int source_count,
                     const std::uint8_t* coefficients, std::size_t i) {
    constexpr int G = Ops::kRows;
    int r = 0;
    for (; r + G <= rows; r += G) {
        dot_strip<Ops, G, STRIP>(destinations + r, sources, source_count,
                                 coefficients + r * source_count, i);
    }
    const std::uint8_t* rest = coefficients + r * source_count;
    switch (rows - r) {
        case 3:
            dot_strip<Ops, 3, STRIP>(destinations + r, sources, source_count, rest, i);
            break;
        case 2:
            dot_strip<Ops, 2, STRIP>(destinations + r, sources, source_count, rest, i);
            break;
        case 1:
            dot_strip<Ops, 1, STRIP>(destinations + r, sources, source_count, rest, i);
            break;
        default:
            break;
    }
}

template <class Ops>
void dot_product_loop(std::uint8_t* const* destinations, int rows,
                      const std::uint8_t* const* sources, int source_count,
                      const std::uint8_t* coefficients, std::size_t length) {
    static_assert(Ops::kRows == 4, "the remainder switch covers groups of up to 3 rows");
    constexpr std::size_t W = Ops::kWidth;
    constexpr std::size_t S = Ops::kStrip;
    std::size_t i = 0;
    // Strip by strip, every row group in turn, so a strip of each source stays in the first-level
    // cache for all the rows.
    for (; i + S * W <= length; i += S * W) {
        dot_rows<Ops, Ops::kStrip>(destinations, rows, sources, source_count, coefficients, i);
    }
    for (; i + W <= length; i += W) {
        dot_rows<Ops, 1>(destinations, rows, sources, source_count, coefficients, i);
    }
    if (i == length) return;
    // The last bytes run through the same code on zero-padded copies.
    const std::size_t tail = length - i;
    alignas(64) std::uint8_t padded_sources[255][W];
    const std::uint8_t* source_pointers[255];
    for (int j = 0; j < source_count; ++j) {
        __builtin_memset(padded_sources[j] + tail, 0, W - tail);
        __builtin_memcpy(padded_sources[j], sources[j] + i, tail);
        source_pointers[j] = padded_sources[j];
    }
    alignas(64) std::uint8_t padded_rows[4][W];
    for (int r = 0; r < rows; r += 4) {
        const int group = rows - r < 4 ? rows - r : 4;
        std::uint8_t* row_pointers[4] = {padded_rows[0], padded_rows[1], padded_rows[2],
                                         padded_rows[3]};
        dot_rows<Ops, 1>(row_pointers, group, source_pointers, source_count,
                         coefficients + r * source_count, 0);
        for (int g = 0; g < group; ++g)
            __builtin_memcpy(destinations[r + g] + i, padded_rows[g], tail);
    }
}

}  // namespace
}  // namespace tessaline::fec::detail
#define TESSALINE_FEC_DEFINE_TIER(tier, Ops)                                                    \
    namespace tessaline::fec::detail::tier {                                                    \
    void multiply_accumulate(std::uint8_t* destination, const std::uint8_t* source,             \
                             std::uint8_t c, std::size_t length) {                              \
        multiply_accumulate_loop<Ops>(destination, source, c, length);                          \
    }                                                                                           \
    void scale(std::uint8_t* buffer, std::uint8_t c, std::size_t length) {                      \
        scale_loop<Ops>(buffer, c, length);                                                     \
    }                                                                                           \
    void dot_product(std::uint8_t* const* destinations, int rows,                               \
                     const std::uint8_t* const* sources, int source_count,                      \
                     const std::uint8_t* coefficients, std::size_t length) {                    \
        dot_product_loop<Ops>(destinations, rows, sources, source_count, coefficients, length); \
    }                                                                                           \
    }
