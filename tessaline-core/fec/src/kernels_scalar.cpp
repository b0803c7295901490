// The tier every processor runs: one product-table lookup per byte.
#include <cstring>

#include "gf_tables.h"
#include "kernels.h"

namespace tessaline::fec::detail::scalar {

void multiply_accumulate(std::uint8_t* destination, const std::uint8_t* source, std::uint8_t c,
                         std::size_t length) {
    std::size_t i = 0;
    // A zero coefficient contributes nothing to the sum, so the destination stays as it is.
    if (c == 0) return;
    if (c == 1) {
        for (; i + 8 <= length; i += 8) {
            std::uint64_t d, s;
            // Multiplying by 1 leaves a byte unchanged, so a plain XOR of whole words does; memcpy
            // permits buffers of any alignment.
            std::memcpy(&d, destination + i, 8);
            std::memcpy(&s, source + i, 8);
            d ^= s;
            std::memcpy(destination + i, &d, 8);
        }
        for (; i < length; ++i) destination[i] ^= source[i];
        return;
    }
    // The row holds valid products only once build_product_table has run, which fec_tables_init
    // sees to.
    const std::uint8_t* row = product[c];
    for (; i < length; ++i) destination[i] ^= row[source[i]];
}

void scale(std::uint8_t* buffer, std::uint8_t c, std::size_t length) {
    const std::uint8_t* row = product[c];
    // The remainder below 8 first, then 8 bytes per step.
    std::size_t i = 0;
    // Length 21 takes 5 single bytes here, then the steps at 5 and 13 end exactly at 21. Without
    // this loop the last step would run past the buffer.
    for (; i < length % 8; ++i) buffer[i] = row[buffer[i]];
    for (; i < length; i += 8) {
        buffer[i] = row[buffer[i]];
        buffer[i + 1] = row[buffer[i + 1]];
        buffer[i + 2] = row[buffer[i + 2]];
        buffer[i + 3] = row[buffer[i + 3]];
        buffer[i + 4] = row[buffer[i + 4]];
        buffer[i + 5] = row[buffer[i + 5]];
        buffer[i + 6] = row[buffer[i + 6]];
        buffer[i + 7] = row[buffer[i + 7]];
    }
}

void dot_product(std::uint8_t* const* destinations, int rows, const std::uint8_t* const* sources,
                 int source_count, const std::uint8_t* coefficients, std::size_t length) {
    for (int r = 0; r < rows; ++r) {
        // multiply_accumulate only adds, so each row starts from zero; a destination that is also
        // a source would be wiped before it is read.
        std::memset(destinations[r], 0, length);
        for (int j = 0; j < source_count; ++j) {
            // Coefficients lie row by row: with 3 sources, row 1 and source 2 use index 5.
            multiply_accumulate(destinations[r], sources[j], coefficients[r * source_count + j],
                                length);
        }
    }
}

}  // namespace tessaline::fec::detail::scalar
