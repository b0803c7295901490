// Systematic Cauchy Reed-Solomon erasure decoding over GF(2^8) (polynomial 0x11D, generator 2).
// Only reconstruction exists: the host produces the parity shards. The inner loops run on the
// fastest instruction-set tier of the processor, chosen once per process; tests and benchmarks
// may pin a codec to any tier the processor supports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaline::fec {

// destination[i] ^= c * source[i]
using MultiplyAccumulateKernel = void (*)(std::uint8_t* destination, const std::uint8_t* source,
                                          std::uint8_t c, std::size_t length);
// buffer[i] = c * buffer[i]
using ScaleKernel = void (*)(std::uint8_t* buffer, std::uint8_t c, std::size_t length);
// destinations[r][i] = sum over j of coefficients[r * source_count + j] * sources[j][i] for
// every r < rows. Works through the length in short strips, so each strip of every source is
// read from cache once for all rows and each destination strip is written once. Destinations
// must not overlap the sources.
using DotProductKernel = void (*)(std::uint8_t* const* destinations, int rows,
                                  const std::uint8_t* const* sources, int source_count,
                                  const std::uint8_t* coefficients, std::size_t length);

struct KernelSet {
    MultiplyAccumulateKernel multiply_accumulate = nullptr;
    ScaleKernel scale = nullptr;
    int width = 0;  // bytes per vector: 8 (scalar), 16, 32 or 64
    DotProductKernel dot_product = nullptr;
};

// In order of preference; the first one the processor supports is the process's choice.
enum class Tier : std::uint8_t {
    Avx512Gfni,  // GF2P8AFFINEQB on 512-bit vectors
    Avx512,      // nibble byte shuffles on 512-bit vectors (needs AVX512BW as well)
    Avx2Gfni,
    Avx2,
    Ssse3Gfni,
    Ssse3,
    Scalar,  // product table, works everywhere
};
inline constexpr Tier kAllTiers[] = {Tier::Avx512Gfni, Tier::Avx512, Tier::Avx2Gfni, Tier::Avx2,
                                     Tier::Ssse3Gfni,  Tier::Ssse3,  Tier::Scalar};

std::string_view tier_name(Tier tier);
bool tier_supported(Tier tier);
// Fills `out` with the tier's kernels; false (and `out` untouched) when the processor lacks one
// of its features.
bool kernels_for_tier(Tier tier, KernelSet& out);
Tier best_tier();

// Builds the product table once and fills `out` with the best tier's kernels. Returns the vector
// width, or 0 when only the scalar kernels apply.
int fec_tables_init(KernelSet& out);

// "ssse3", "avx2", "avx512f", "avx512bw" and "gfni"; false for any other name.
bool cpu_has_feature(std::string_view name);

// Field arithmetic on single values (tables built by fec_tables_init or the first codec).
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b);
std::uint8_t gf_inv(std::uint8_t a);

// One codec and its two byte matrices live in one zero-filled allocation aligned to the vector
// width. A codec serves one thread at a time: each reconstruction rewrites its scratch area.
struct FecCodec {
    std::int32_t data_shards;
    std::int32_t parity_shards;
    std::int32_t total_shards;
    KernelSet kernels;
    // parity_shards x data_shards, row-major; element [r][c] = 1 / (r ^ (parity_shards + c)).
    // Callers may overwrite the coefficients; reconstruction uses what it holds.
    std::uint8_t* parity_matrix;
    std::uint8_t* scratch;  // the elimination rows of one reconstruction
};

// None when a count is outside 1..255, the total reaches 256, or memory runs out.
FecCodec* fec_codec_new(int data_shards, int parity_shards);
void fec_codec_free(FecCodec* codec);
// Pins the codec to a tier; false when the processor does not support it.
bool fec_codec_use_tier(FecCodec* codec, Tier tier);

// Rebuilds every missing data shard (marks[i] != 0) into its buffer from the surviving shards.
// Missing parity shards are neither rebuilt nor touched. 0 on success; -1 on bad arguments
// (no codec, shard array or marks, a size below 1, fewer entries than data + parity, a missing
// buffer for a shard that is read or rebuilt), too few survivors, or a coefficient matrix that
// cannot be solved. After -1 the missing data buffers may hold partial work.
int fec_codec_reconstruct(FecCodec* codec, std::uint8_t* const* shards, const std::uint8_t* marks,
                          int shard_count, int shard_size);

struct FecCodecDeleter {
    void operator()(FecCodec* codec) const { fec_codec_free(codec); }
};
using FecCodecPtr = std::unique_ptr<FecCodec, FecCodecDeleter>;

}  // namespace tessaline::fec
