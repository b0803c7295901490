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

#define TIER_KERNELS(ns, width)                                                               \
    KernelSet {                                                                               \
        detail::ns::multiply_accumulate, detail::ns::scale, width, detail::ns::dot_product    \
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

}  // namespace

std::string_view tier_name(Tier tier) { return entry(tier).name; }

bool tier_supported(Tier tier) { return supported(entry(tier)); }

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

std::uint8_t gf_inv(std::uint8_t a) { return detail::tables.inv[a]; }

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
    const std::size_t scratch_bytes = static_cast<std::size_t>(data_shards) * data_shards;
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
            codec->parity_matrix[r * data_shards + c] =
                detail::tables.inv[r ^ (parity_shards + c)];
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

int fec_codec_reconstruct(FecCodec* codec, std::uint8_t* const* shards,
                          const std::uint8_t* marks, int shard_count, int shard_size) {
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

    const int m = missing_count;
    std::uint8_t* out[255];
    for (int k = 0; k < m; ++k) {
        out[k] = shards[missing[k]];
        std::memcpy(out[k], shards[data + rows[k]], size);
    }

    // Scratch: D (m x m) followed by the coefficients of the present data (m x present).
    std::uint8_t* d = codec->scratch;
    std::uint8_t* known = d + m * m;
    for (int k = 0; k < m; ++k) {
        const std::uint8_t* row = matrix + rows[k] * data;
        for (int l = 0; l < m; ++l) d[k * m + l] = row[missing[l]];
        for (int j = 0; j < present_count; ++j) known[k * present_count + j] = row[present[j]];
    }

    // Remove the present data from the copied parity in one pass over the surviving shards.
    if (present_count > 0) {
        const std::uint8_t* sources[255];
        for (int j = 0; j < present_count; ++j) sources[j] = shards[present[j]];
        codec->kernels.dot_product(out, m, sources, present_count, known, size);
    }

    const KernelSet& kernel = codec->kernels;
    // Forward elimination. A Cauchy matrix never yields a zero pivot; a caller's matrix might,
    // and then the block cannot be solved this way: report it rather than return wrong bytes.
    for (int p = 0; p < m; ++p) {
        std::uint8_t* pivot_row = d + p * m;
        const std::uint8_t pivot = pivot_row[p];
        if (pivot == 0) return -1;
        if (pivot > 1) {
            const std::uint8_t scale = detail::tables.inv[pivot];
            for (int l = p; l < m; ++l) pivot_row[l] = detail::product[scale][pivot_row[l]];
            kernel.scale(out[p], scale, size);
        }
        for (int r = p + 1; r < m; ++r) {
            std::uint8_t* row = d + r * m;
            const std::uint8_t e = row[p];
            if (e == 0) continue;
            for (int l = p; l < m; ++l) row[l] ^= detail::product[e][pivot_row[l]];
            kernel.multiply_accumulate(out[r], out[p], e, size);
        }
    }
    // Back substitution.
    for (int q = m - 1; q >= 1; --q) {
        for (int r = 0; r < q; ++r) {
            const std::uint8_t e = d[r * m + q];
            if (e != 0) kernel.multiply_accumulate(out[r], out[q], e, size);
        }
    }
    return 0;
}

}  // namespace tessaline::fec
