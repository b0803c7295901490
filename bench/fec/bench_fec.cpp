// Reconstruction time of one block: ours on each tier the processor has, and ISA-L 2.30 on the
// same block and loss pattern. ISA-L's figure includes its matrix inversion and table set-up, as
// ours includes its own elimination; the "isal-kernel" rows time only its encode pass with
// tables made beforehand, for comparison of the inner loops alone.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "isal_anchor.h"
#include "tessaline/fec/reed_solomon.h"

namespace {

using namespace tessaline::fec;

// `data` and `parity` count shards and `shard_size` is in bytes; `name` becomes part of the
// benchmark's name.
struct BlockShape {
    const char* name;
    int data;
    int parity;
    int shard_size;
};

constexpr BlockShape kVideo{"video", 100, 20, 1040};
// Four 5 ms Opus packets of a 192 kbit/s stereo stream and their two parity shards.
constexpr BlockShape kAudio{"audio", 4, 2, 120};

// A block with real parity and `lost` data shards marked missing (a fixed random choice).
struct Fixture {
    // Fills the block with random bytes, computes its parity with ISA-L and then marks the losses.
    // ISA-L is given the codec's own parity matrix, so both decoders solve the same code and can
    // be timed on the same block.
    Fixture(const BlockShape& block, int lost)
        : shape(block),
          codec(fec_codec_new(block.data, block.parity)),
          bytes(static_cast<std::size_t>(block.data + block.parity) * block.shard_size),
          marks(block.data + block.parity, 0),
          isal(block.data, block.parity, codec->parity_matrix) {
        // The seed depends on the shape and the loss count alone, so each contender in a case gets
        // the same bytes and the same missing shards. Video with 10 lost uses 100010.
        std::mt19937 rng(static_cast<unsigned>(shape.data * 1000 + lost));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (int i = 0; i < shape.data + shape.parity; ++i) {
            shards.push_back(bytes.data() + static_cast<std::size_t>(i) * shape.shard_size);
        }
        isal.encode(shards.data(), shape.shard_size);
        std::vector<int> order(shape.data);
        for (int i = 0; i < shape.data; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // A 1 means missing. Only data shards are marked, and `lost` must not exceed the parity
        // count or the block could not be rebuilt.
        for (int i = 0; i < lost; ++i) marks[order[i]] = 1;
    }

    BlockShape shape;
    FecCodecPtr codec;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t*> shards;
    std::vector<std::uint8_t> marks;
    // Has to stay below `codec`: members are initialised in the order of declaration, and this
    // one's initialiser reads codec->parity_matrix.
    pelsar::testing::IsalCode isal;
};

void set_counters(benchmark::State& state, const BlockShape& shape, int lost) {
    // Counts the rebuilt bytes, not the whole block: video with 10 lost gives 10 * 1040 = 10400
    // bytes an iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * lost *
                            shape.shard_size);
}

void ours(benchmark::State& state, BlockShape shape, int lost, Tier tier) {
    Fixture f(shape, lost);
    if (!fec_codec_use_tier(f.codec.get(), tier)) {
        state.SkipWithError("processor lacks this tier");
        return;
    }
    for (auto _ : state) {
        const int result = fec_codec_reconstruct(f.codec.get(), f.shards.data(), f.marks.data(),
                                                 shape.data + shape.parity, shape.shard_size);
        benchmark::DoNotOptimize(result);
        // The result reaches memory only through pointers, so this keeps the compiler from
        // treating the shard writes as unused.
        benchmark::ClobberMemory();
    }
    set_counters(state, shape, lost);
}

void isal_full(benchmark::State& state, BlockShape shape, int lost) {
    Fixture f(shape, lost);
    for (auto _ : state) {
        const bool ok = f.isal.decode(f.shards.data(), f.marks.data(), shape.shard_size);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    set_counters(state, shape, lost);
}

// ISA-L's encode pass alone, with the decode tables built once outside the timing.
void isal_kernel(benchmark::State& state, BlockShape shape, int lost) {
    Fixture f(shape, lost);
    const int k = shape.data;
    std::vector<std::uint8_t> full(static_cast<std::size_t>(k + shape.parity) * k, 0);
    // The top k rows are the identity, since data shards are sent as they are; the parity rows
    // follow. Row i thus says how shard i is made from the data.
    for (int i = 0; i < k; ++i) full[static_cast<std::size_t>(i) * k + i] = 1;
    std::copy(f.codec->parity_matrix, f.codec->parity_matrix + shape.parity * k,
              full.begin() + k * k);
    std::vector<std::uint8_t> survivors(static_cast<std::size_t>(k) * k), inverse(survivors.size());
    std::vector<std::uint8_t*> sources, outputs;
    // Any k surviving shards are enough, so the first k are taken. With 10 of 100 video shards
    // lost these are 90 data and 10 parity shards. Matrix rows and source pointers must keep the
    // same order.
    for (int i = 0, row = 0; i < k + shape.parity && row < k; ++i) {
        if (f.marks[i]) continue;
        std::copy_n(full.begin() + i * k, k, survivors.begin() + row++ * k);
        sources.push_back(f.shards[i]);
    }
    // The inverse turns the survivors back into the data, one row for each data shard. Only the
    // rows of the missing shards are copied below, which saves recomputing those that are present.
    gf_invert_matrix(survivors.data(), inverse.data(), k);
    std::vector<std::uint8_t> decode;
    for (int i = 0; i < k; ++i) {
        if (!f.marks[i]) continue;
        decode.insert(decode.end(), inverse.begin() + i * k, inverse.begin() + (i + 1) * k);
        outputs.push_back(f.shards[i]);
    }
    // ISA-L expands each matrix coefficient into 32 bytes of tables, here 32 * 100 * 10 = 32000
    // for video with 10 lost.
    std::vector<std::uint8_t> tables(static_cast<std::size_t>(32) * k * lost);
    ec_init_tables(k, lost, decode.data(), tables.data());
    for (auto _ : state) {
        // Writes the missing shards and reads only surviving ones, so each iteration starts from
        // the same input.
        ec_encode_data(shape.shard_size, k, lost, tables.data(), sources.data(), outputs.data());
        benchmark::ClobberMemory();
    }
    set_counters(state, shape, lost);
}

void register_all() {
    struct Case {
        BlockShape shape;
        int lost;
    };
    // The loss counts go up to the parity count of each shape, the most that can be rebuilt.
    const Case cases[] = {{kVideo, 1}, {kVideo, 10}, {kVideo, 20}, {kAudio, 1}, {kAudio, 2}};
    for (const Case& c : cases) {
        const std::string suffix = std::string(c.shape.name) + "/lost:" + std::to_string(c.lost);
        for (Tier tier : kAllTiers) {
            if (!tier_supported(tier)) continue;
            benchmark::RegisterBenchmark(
                ("reconstruct/" + std::string(tier_name(tier)) + "/" + suffix).c_str(), ours,
                c.shape, c.lost, tier);
        }
        // The benchmark functions take the shape by value, since `cases` is gone by the time they
        // run. Names come out like reconstruct/isal/video/lost:10.
        benchmark::RegisterBenchmark(("reconstruct/isal/" + suffix).c_str(), isal_full, c.shape,
                                     c.lost);
        benchmark::RegisterBenchmark(("reconstruct/isal-kernel/" + suffix).c_str(), isal_kernel,
                                     c.shape, c.lost);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmarks have to be registered before RunSpecifiedBenchmarks, which applies the
    // command-line filter to those it knows.
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
