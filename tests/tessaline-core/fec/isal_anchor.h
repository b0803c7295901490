// ISA-L used as an independent encoder and decoder for the same code: it is given our parity
// coefficients explicitly (its own Cauchy generator builds another matrix).
#pragma once

#include <cstdint>
#include <vector>

namespace pelsar::testing {

class IsalCode {
  public:
    // parity_matrix: parity rows x data columns, row-major.
    IsalCode(int data_shards, int parity_shards, const std::uint8_t* parity_matrix);

    // Writes the parity shards (shards[data .. data + parity - 1]) from the data shards.
    void encode(std::uint8_t* const* shards, int shard_size) const;

    // Rebuilds the missing data shards the usual ISA-L way: invert the rows of the first
    // data-count surviving shards, then one encode pass with the inverse's rows. The matrix
    // inversion and table set-up are part of every call. False when too few shards survive or
    // the survivors' matrix is singular.
    bool decode(std::uint8_t* const* shards, const std::uint8_t* marks, int shard_size);

  private:
    int data_;
    int parity_;
    std::vector<std::uint8_t> encode_matrix_;  // (data + parity) x data: identity, then parity
    std::vector<std::uint8_t> tables_;
    std::vector<std::uint8_t> survivors_;
    std::vector<std::uint8_t> inverse_;
    std::vector<std::uint8_t> decode_matrix_;
};

}  // namespace pelsar::testing
