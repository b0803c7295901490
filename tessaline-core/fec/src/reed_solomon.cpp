#include "tessaline/fec/reed_solomon.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "gf_tables.h"
#include "kernels.h"

namespace tessaline::fec {
namespace {

struct TierEntry {
    Tier tier;
    std::string_view name;
    std::string_view features[2];
    KernelSet kernels;
};

#define TIER_KERNELS(ns, width)                                                            \
    KernelSet {                                                                            \
        detail::ns::multiply_accumulate, detail::ns::scale, width, detail::ns::dot_product \
    }

// The order is the preference order. The 512-bit shuffle tier lists AVX512BW: VPSHUFB on zmm
// is a BW instruction, and a processor with AVX512F alone would stop on it.
const TierEntry kTiers[] = {
    {Tier::Avx512Gfni, "avx512-gfni", {"avx512f", "gfni"}, TIER_KERNELS(avx512_gfni, 64)},
    {Tier::Avx512, "avx512", {"avx512f", "avx512bw"}, TIER_KERNELS(avx512, 64)},
    {Tier::Avx2Gfni, "avx2-gfni", {"avx2", "gfni"}, TIER_KERNELS(avx2_gfni, 32)},
    {Tier::Avx2, "avx2", {"avx2", {}}, TIER_KERNELS(avx2, 32)},
    {Tier::Ssse3Gfni, "ssse3-gfni", {"ssse3", "gfni"}, TIER_KERNELS(ssse3_gfni, 16)},
    {Tier::Ssse3, "ssse3", {"ssse3", {}}, TIER_KERNELS(ssse3, 16)},
    {Tier::Scalar, "scalar", {{}, {}}, TIER_KERNELS(scalar, 8)},
};

#undef TIER_KERNELS

const TierEntry& entry(Tier tier) {
    for (const TierEntry& e : kTiers) {
        if (e.tier == tier) return e;
    }
    return kTiers[sizeof(kTiers) / sizeof(kTiers[0]) - 1];
}

bool supported(const TierEntry& e) {
    for (std::string_view feature : e.features) {
        if (!feature.empty() && !cpu_has_feature(feature)) return false;
    }
    return true;
}

constexpr std::size_t round_up(std::size_t value, std::size_t to) {
    return (value + to - 1) / to * to;
}

// Rows of the elimination matrix are padded to whole 64-byte vectors, so every row operation
// runs on full vectors of any tier.
constexpr std::size_t codec_row_stride(int data, int missing) {
    return round_up(static_cast<std::size_t>(data + missing), 64);
}

// The elimination matrix (at most min(data, parity) rows) and the coefficients taken from it.
constexpr std::size_t scratch_size(int data, int parity) {
    const int rows = data < parity ? data : parity;
    return static_cast<std::size_t>(rows) * (codec_row_stride(data, rows) + data);
}

}  // namespace

std::string_view tier_name(Tier tier) {
    return entry(tier).name;
}

bool tier_supported(Tier tier) {
    return supported(entry(tier));
}

bool kernels_for_tier(Tier tier, KernelSet& out) {
    const TierEntry& e = entry(tier);
    if (!supported(e)) return false;
    out = e.kernels;
    return true;
}

Tier best_tier() {
    static const Tier chosen = [] {
        for (const TierEntry& e : kTiers) {
            if (supported(e)) return e.tier;
        }
        return Tier::Scalar;
    }();
    return chosen;
}

int fec_tables_init(KernelSet& out) {
    detail::build_product_table();
    out = entry(Tier::Scalar).kernels;
    kernels_for_tier(best_tier(), out);
    return out.width == 8 ? 0 : out.width;
}

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) {
    if (a == 0 || b == 0) return 0;
    return detail::tables.exp[detail::tables.log[a] + detail::tables.log[b]];
}

std::uint8_t gf_inv(std::uint8_t a) {
    return detail::tables.inv[a];
}

FecCodec* fec_codec_new(int data_shards, int parity_shards) {
    if (data_shards < 1 || data_shards > 255 || parity_shards < 1 || parity_shards > 255 ||
        data_shards + parity_shards >= 256) {
        return nullptr;
    }
    KernelSet kernels;
    fec_tables_init(kernels);
    const std::size_t align = static_cast<std::size_t>(kernels.width);
    const std::size_t header = round_up(sizeof(FecCodec), align);
    const std::size_t parity_bytes = static_cast<std::size_t>(parity_shards) * data_shards;
    const std::size_t scratch_bytes = scratch_size(data_shards, parity_shards);
    const std::size_t total = round_up(header + parity_bytes + scratch_bytes, align);
    void* memory = std::aligned_alloc(align, total);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, total);
    auto* bytes = static_cast<std::uint8_t*>(memory);
    auto* codec = new (memory) FecCodec{};
    codec->data_shards = data_shards;
    codec->parity_shards = parity_shards;
    codec->total_shards = data_shards + parity_shards;
    codec->kernels = kernels;
    codec->parity_matrix = bytes + header;
    codec->scratch = bytes + header + parity_bytes;
    // Cauchy rows: 1 / (x_r + y_c) with x_r = r and y_c = parity + c, never 0 since r < parity.
    for (int r = 0; r < parity_shards; ++r) {
        for (int c = 0; c < data_shards; ++c) {
            codec->parity_matrix[r * data_shards + c] = detail::tables.inv[r ^ (parity_shards + c)];
        }
    }
    return codec;
}

void fec_codec_free(FecCodec* codec) {
    if (codec == nullptr) return;
    codec->~FecCodec();
    std::free(codec);
}

bool fec_codec_use_tier(FecCodec* codec, Tier tier) {
    if (codec == nullptr) return false;
    return kernels_for_tier(tier, codec->kernels);
}

int fec_codec_reconstruct(FecCodec* codec, std::uint8_t* const* shards, const std::uint8_t* marks,
                          int shard_count, int shard_size) {
    if (codec == nullptr || shards == nullptr || marks == nullptr || shard_size <= 0 ||
        shard_count < codec->total_shards) {
        return -1;
    }
    const int data = codec->data_shards;
    const int total = codec->total_shards;
    const std::size_t size = static_cast<std::size_t>(shard_size);
    const std::uint8_t* matrix = codec->parity_matrix;

    int present[255];
    int missing[255];
    int rows[255];  // parity row taken for each missing data shard
    int present_count = 0;
    int missing_count = 0;
    for (int i = 0; i < data; ++i) {
        if (marks[i] != 0) {
            missing[missing_count++] = i;
        } else {
            present[present_count++] = i;
        }
    }
    if (missing_count == 0) return 0;

    int next = data;
    for (int k = 0; k < missing_count; ++k) {
        while (next < total && marks[next] != 0) ++next;
        if (next == total) return -1;
        rows[k] = next - data;
        ++next;
    }
    // Every buffer read or written must exist before anything is touched.
    for (int k = 0; k < missing_count; ++k) {
        if (shards[missing[k]] == nullptr || shards[data + rows[k]] == nullptr) return -1;
    }
    for (int j = 0; j < present_count; ++j) {
        if (shards[present[j]] == nullptr) return -1;
    }

    // Solve D x = p + K y, where x are the m missing shards, p the taken parity shards, y the
    // present data, D and K the taken parity rows' coefficients of the missing and the present
    // shards. Gauss-Jordan on the rows [D | K | I] (no row exchanges: a Cauchy matrix never
    // yields a zero pivot, since every leading square submatrix of D is itself one) leaves
    // [I | D^-1 K | D^-1], the coefficients of x over the sources (y, p): one pass over the
    // shard bytes then writes every missing shard, instead of eliminating on whole shards.
    const int m = missing_count;
    const std::size_t stride = codec_row_stride(data, m);
    std::uint8_t* augmented = codec->scratch;
    std::uint8_t* coefficients = augmented + m * stride;
    std::memset(augmented, 0, m * stride);
    for (int k = 0; k < m; ++k) {
        const std::uint8_t* parity_row = matrix + rows[k] * data;
        std::uint8_t* row = augmented + k * stride;
        for (int l = 0; l < m; ++l) row[l] = parity_row[missing[l]];
        for (int j = 0; j < present_count; ++j) row[m + j] = parity_row[present[j]];
        row[data + k] = 1;
    }
    const KernelSet& kernel = codec->kernels;
    for (int p = 0; p < m; ++p) {
        std::uint8_t* pivot_row = augmented + p * stride;
        const std::uint8_t pivot = pivot_row[p];
        // Only a caller's own coefficients can get here; wrong bytes would be worse than -1.
        if (pivot == 0) return -1;
        if (pivot > 1) kernel.scale(pivot_row, detail::tables.inv[pivot], stride);
        for (int r = 0; r < m; ++r) {
            std::uint8_t* row = augmented + r * stride;
            if (r != p && row[p] != 0) kernel.multiply_accumulate(row, pivot_row, row[p], stride);
        }
    }
    for (int l = 0; l < m; ++l)
        std::memcpy(coefficients + l * data, augmented + l * stride + m, data);

    const std::uint8_t* sources[255];
    for (int j = 0; j < present_count; ++j) sources[j] = shards[present[j]];
    for (int k = 0; k < m; ++k) sources[present_count + k] = shards[data + rows[k]];
    std::uint8_t* out[255];
    for (int l = 0; l < m; ++l) out[l] = shards[missing[l]];
    kernel.dot_product(out, m, sources, data, coefficients, size);
    return 0;
}

}  // namespace tessaline::fec
