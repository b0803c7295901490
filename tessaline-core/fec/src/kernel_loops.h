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
void multiply_loop(std::uint8_t* destination, const std::uint8_t* source, std::uint8_t c,
                   std::size_t length) {
    constexpr std::size_t W = Ops::kWidth;
    std::size_t i = 0;
    const typename Ops::Constant k = Ops::prepare(c);
    const auto one = [&](std::size_t at) {
        const auto product = Ops::mul(Ops::load(source + at), k);
        Ops::store(destination + at,
                   ACCUMULATE ? Ops::bit_xor(Ops::load(destination + at), product) : product);
    };
    for (; i + 4 * W <= length; i += 4 * W) {
        one(i);
        one(i + W);
        one(i + 2 * W);
        one(i + 3 * W);
    }
    for (; i + W <= length; i += W) one(i);
    const std::uint8_t* row = product[c];
    for (; i < length; ++i) {
        destination[i] = ACCUMULATE ? destination[i] ^ row[source[i]] : row[source[i]];
    }
}

template <class Ops>
void multiply_accumulate_loop(std::uint8_t* destination, const std::uint8_t* source,
                              std::uint8_t c, std::size_t length) {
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

// One strip of kStrip vectors for a group of ROWS destinations: the accumulators stay in
// registers while every source streams past once.
template <class Ops, int ROWS, int STRIP>
inline void dot_strip(std::uint8_t* const* destinations, const std::uint8_t* const* sources,
                      int source_count, const std::uint8_t* coefficients, std::size_t i) {
    constexpr std::size_t W = Ops::kWidth;
    typename Ops::Vector acc[ROWS][STRIP];
    for (int r = 0; r < ROWS; ++r) {
        for (int s = 0; s < STRIP; ++s) acc[r][s] = Ops::load(destinations[r] + i + s * W);
    }
    for (int j = 0; j < source_count; ++j) {
        typename Ops::Vector in[STRIP];
        for (int s = 0; s < STRIP; ++s) in[s] = Ops::load(sources[j] + i + s * W);
        for (int r = 0; r < ROWS; ++r) {
            const std::uint8_t c = coefficients[r * source_count + j];
            if (c == 0) continue;
            if (c == 1) {
                for (int s = 0; s < STRIP; ++s) acc[r][s] = Ops::bit_xor(acc[r][s], in[s]);
                continue;
            }
            const typename Ops::Constant k = Ops::prepare(c);
            for (int s = 0; s < STRIP; ++s) acc[r][s] = Ops::bit_xor(acc[r][s], Ops::mul(in[s], k));
        }
    }
    for (int r = 0; r < ROWS; ++r) {
        for (int s = 0; s < STRIP; ++s) Ops::store(destinations[r] + i + s * W, acc[r][s]);
    }
}

template <class Ops, int ROWS>
inline void dot_group(std::uint8_t* const* destinations, const std::uint8_t* const* sources,
                      int source_count, const std::uint8_t* coefficients, std::size_t i,
                      std::size_t vectors) {
    if (vectors == Ops::kStrip) {
        dot_strip<Ops, ROWS, Ops::kStrip>(destinations, sources, source_count, coefficients, i);
    } else {
        dot_strip<Ops, ROWS, 1>(destinations, sources, source_count, coefficients, i);
    }
}

template <class Ops>
void dot_product_loop(std::uint8_t* const* destinations, int rows,
                      const std::uint8_t* const* sources, int source_count,
                      const std::uint8_t* coefficients, std::size_t length) {
    constexpr std::size_t W = Ops::kWidth;
    std::size_t i = 0;
    // Strip by strip, every row group in turn, so a strip of each source stays in the first-level
    // cache for all the rows.
    while (i + W <= length) {
        const std::size_t vectors = (i + Ops::kStrip * W <= length) ? Ops::kStrip : 1;
        int r = 0;
        for (; r + 4 <= rows; r += 4) {
            dot_group<Ops, 4>(destinations + r, sources, source_count,
                              coefficients + r * source_count, i, vectors);
        }
        const std::uint8_t* rest = coefficients + r * source_count;
        switch (rows - r) {
            case 3: dot_group<Ops, 3>(destinations + r, sources, source_count, rest, i, vectors); break;
            case 2: dot_group<Ops, 2>(destinations + r, sources, source_count, rest, i, vectors); break;
            case 1: dot_group<Ops, 1>(destinations + r, sources, source_count, rest, i, vectors); break;
            default: break;
        }
        i += vectors * W;
    }
    if (i == length) return;
    // The last bytes (less than one vector) run through the same strip code on zero-padded
    // copies; a per-byte table walk over every source would cost more than the whole block.
    const std::size_t tail = length - i;
    alignas(64) std::uint8_t padded_sources[255][W];
    const std::uint8_t* padded_pointers[255];
    for (int j = 0; j < source_count; ++j) {
        __builtin_memset(padded_sources[j] + tail, 0, W - tail);
        __builtin_memcpy(padded_sources[j], sources[j] + i, tail);
        padded_pointers[j] = padded_sources[j];
    }
    alignas(64) std::uint8_t padded_rows[4][W];
    std::uint8_t* row_pointers[4] = {padded_rows[0], padded_rows[1], padded_rows[2],
                                     padded_rows[3]};
    for (int r = 0; r < rows; r += 4) {
        const int group = rows - r < 4 ? rows - r : 4;
        for (int g = 0; g < group; ++g) {
            __builtin_memset(padded_rows[g] + tail, 0, W - tail);
            __builtin_memcpy(padded_rows[g], destinations[r + g] + i, tail);
        }
        const std::uint8_t* rest = coefficients + r * source_count;
        switch (group) {
            case 4: dot_strip<Ops, 4, 1>(row_pointers, padded_pointers, source_count, rest, 0); break;
            case 3: dot_strip<Ops, 3, 1>(row_pointers, padded_pointers, source_count, rest, 0); break;
            case 2: dot_strip<Ops, 2, 1>(row_pointers, padded_pointers, source_count, rest, 0); break;
            default: dot_strip<Ops, 1, 1>(row_pointers, padded_pointers, source_count, rest, 0); break;
        }
        for (int g = 0; g < group; ++g) __builtin_memcpy(destinations[r + g] + i, padded_rows[g], tail);
    }
}

}  // namespace
}  // namespace tessaline::fec::detail

#define TESSALINE_FEC_DEFINE_TIER(tier, Ops)                                                \
    namespace tessaline::fec::detail::tier {                                                \
    void multiply_accumulate(std::uint8_t* destination, const std::uint8_t* source,        \
                             std::uint8_t c, std::size_t length) {                         \
        multiply_accumulate_loop<Ops>(destination, source, c, length);                      \
    }                                                                                       \
    void scale(std::uint8_t* buffer, std::uint8_t c, std::size_t length) {                  \
        scale_loop<Ops>(buffer, c, length);                                                 \
    }                                                                                       \
    void dot_product(std::uint8_t* const* destinations, int rows,                           \
                     const std::uint8_t* const* sources, int source_count,                  \
                     const std::uint8_t* coefficients, std::size_t length) {                \
        dot_product_loop<Ops>(destinations, rows, sources, source_count, coefficients,      \
                              length);                                                      \
    }                                                                                       \
    }
