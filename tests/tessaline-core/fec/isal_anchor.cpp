/*
 * Wraps ISA-L's matrix and encoding routines as a reference for the codec under test. The
 * constructor stacks an identity matrix on the given parity rows; encode uses the parity rows
 * alone, while decode picks the rows of surviving shards, inverts them and multiplies. decode
 * works in member buffers that it refills when needed, so one object cannot serve two decodes at
 * the same time.
 */
#include "isal_anchor.h"

#include <isa-l/erasure_code.h>

#include <cstring>

namespace pelsar::testing {

IsalCode::IsalCode(int data_shards, int parity_shards, const std::uint8_t* parity_matrix)
    : data_(data_shards),
      parity_(parity_shards),
      encode_matrix_(static_cast<std::size_t>(data_shards + parity_shards) * data_shards, 0),
      tables_(static_cast<std::size_t>(32) * data_shards * (data_shards + parity_shards)),
      survivors_(static_cast<std::size_t>(data_shards) * data_shards),
      inverse_(static_cast<std::size_t>(data_shards) * data_shards),
      decode_matrix_(static_cast<std::size_t>(data_shards) * data_shards) {
    // A data shard's row is a unit vector, so decode can copy the row of any shard by its index.
    for (int i = 0; i < data_; ++i) encode_matrix_[static_cast<std::size_t>(i) * data_ + i] = 1;
    std::memcpy(encode_matrix_.data() + static_cast<std::size_t>(data_) * data_, parity_matrix,
                static_cast<std::size_t>(parity_) * data_);
}

void IsalCode::encode(std::uint8_t* const* shards, int shard_size) const {
    // ISA-L expands each coefficient into 32 bytes of lookup tables.
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(32) * data_ * parity_);
    std::vector<std::uint8_t> matrix(encode_matrix_.begin() + data_ * data_, encode_matrix_.end());
    ec_init_tables(data_, parity_, matrix.data(), tables.data());
    std::vector<std::uint8_t*> data(shards, shards + data_);
    std::vector<std::uint8_t*> parity(shards + data_, shards + data_ + parity_);
    ec_encode_data(shard_size, data_, parity_, tables.data(), data.data(), parity.data());
}

bool IsalCode::decode(std::uint8_t* const* shards, const std::uint8_t* marks, int shard_size) {
    std::uint8_t* sources[256];
    std::uint8_t* outputs[256];
    int chosen = 0;
    for (int i = 0; i < data_ + parity_ && chosen < data_; ++i) {
        if (marks[i] != 0) continue;
        // Row and pointer must land at the same position. With 4 data shards and shard 1 lost, the
        // rows and sources are those of shards 0, 2, 3 and 4.
        std::memcpy(survivors_.data() + static_cast<std::size_t>(chosen) * data_,
                    encode_matrix_.data() + static_cast<std::size_t>(i) * data_, data_);
        sources[chosen++] = shards[i];
    }
    if (chosen < data_) return false;
    int missing = 0;
    for (int i = 0; i < data_; ++i) {
        if (marks[i] != 0) outputs[missing++] = shards[i];
    }
    if (missing == 0) return true;
    // gf_invert_matrix destroys its input, which is fine here because survivors_ is filled again
    // before each inversion.
    if (gf_invert_matrix(survivors_.data(), inverse_.data(), data_) != 0) return false;
    int row = 0;
    // Walks the shards in the same order as the loop that filled outputs, so row k of the decode
    // matrix belongs to outputs[k].
    for (int i = 0; i < data_; ++i) {
        if (marks[i] == 0) continue;
        std::memcpy(decode_matrix_.data() + static_cast<std::size_t>(row++) * data_,
                    inverse_.data() + static_cast<std::size_t>(i) * data_, data_);
    }
    ec_init_tables(data_, missing, decode_matrix_.data(), tables_.data());
    ec_encode_data(shard_size, data_, missing, tables_.data(), sources, outputs);
    return true;
}

}  // namespace pelsar::testing
