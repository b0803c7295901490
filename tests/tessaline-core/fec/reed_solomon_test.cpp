/*
 * Tests the erasure codec against two independent references: a bitwise field multiplication and
 * ISA-L. The kernels are checked first for each tier the processor supports, then whole blocks are
 * damaged and rebuilt. A Block is filled with random data, gets its parity from ISA-L using the
 * codec's own matrix, and keeps a copy of the result; lose() then spoils chosen shards, and the
 * rebuilt data is compared with that copy. The codec must therefore exist, with its final matrix,
 * before the Block is made.
 */
#include "tessaline/fec/reed_solomon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "isal_anchor.h"

namespace tessaline::fec {

// GoogleTest finds PrintTo through the argument's type, so it stands outside the unnamed
// namespace.
void PrintTo(Tier tier, std::ostream* out) {
    *out << tier_name(tier);
}

namespace {

// Bitwise carry-less multiply reduced by x^8 + x^4 + x^3 + x^2 + 1: independent of the tables.
std::uint8_t reference_mul(unsigned a, unsigned b) {
    unsigned result = 0;
    // Adds a copy of a, shifted once per step, for each set bit of b. Reducing as soon as bit 8
    // appears keeps a within 8 bits: for 0x80 times 2, the shift gives 0x100, the reduction 0x1D,
    // and that is the product.
    for (; b != 0; b >>= 1) {
        if (b & 1) result ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x11D;
    }
    return static_cast<std::uint8_t>(result);
}

// GoogleTest allows only letters, digits and underscores in parameter names, so hyphens have to
// go.
std::string tier_label(const ::testing::TestParamInfo<Tier>& info) {
    std::string name(tier_name(info.param));
    for (char& c : name) {
        if (c == '-') c = '_';
    }
    return name;
}

// A block of data + parity shards with parity from ISA-L, and a copy to compare against.
struct Block {
    Block(int data, int parity, int size, const std::uint8_t* matrix, std::mt19937& rng)
        : data_shards(data),
          parity_shards(parity),
          shard_size(size),
          bytes(static_cast<std::size_t>(data + parity) * size),
          isal(data, parity, matrix) {
        std::uniform_int_distribution<int> byte(0, 255);
        for (int i = 0; i < data * size; ++i) bytes[i] = static_cast<std::uint8_t>(byte(rng));
        // Parity is computed with the matrix passed in, so the codec and ISA-L work on the same
        // code. The copy is taken afterwards and so includes the parity.
        isal.encode(pointers().data(), size);
        original = bytes;
    }
    // Built from this object's own storage at each call, so a copied Block hands out pointers to
    // its own bytes and not to those of the block it came from.
    std::vector<std::uint8_t*> pointers() {
        std::vector<std::uint8_t*> p;
        for (int i = 0; i < data_shards + parity_shards; ++i) p.push_back(shard(i));
        return p;
    }
    std::uint8_t* shard(int i) { return bytes.data() + static_cast<std::size_t>(i) * shard_size; }
    // Overwrites the marked shards with garbage, as a receiver's unused buffers would hold.
    void lose(const std::vector<std::uint8_t>& marks) {
        // Starts again from the intact block, so losses from an earlier pattern do not add up.
        bytes = original;
        for (int i = 0; i < data_shards + parity_shards; ++i) {
            if (marks[i]) std::fill(shard(i), shard(i) + shard_size, std::uint8_t{0xA5});
        }
    }

    int data_shards, parity_shards, shard_size;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> original;
    pelsar::testing::IsalCode isal;
};

// Every subset of `total` shards with at most `most` members, as marks.
std::vector<std::vector<std::uint8_t>> loss_patterns(int total, int most) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int count = 0; count <= most; ++count) {
        std::vector<std::uint8_t> marks(total, 0);
        // The marks start in ascending order, which is the first permutation. next_permutation
        // then visits each distinct arrangement once and returns false after the last. For 6
        // shards and at most 2 losses this gives 1 + 6 + 15 = 22 patterns, the one without losses
        // included.
        std::fill(marks.end() - count, marks.end(), std::uint8_t{1});
        do out.push_back(marks);
        while (std::next_permutation(marks.begin(), marks.end()));
    }
    return out;
}

TEST(FecCodec, CreationAcceptsOnlyCountsThatFitTheField) {
    struct Case {
        int data, parity;
        bool created;
    };
    // The cases put the limit at 255 shards in total, with at least one of each kind: 254 + 1 is
    // accepted, while 255 + 1 and 200 + 56 are refused.
    const Case cases[] = {{4, 2, true},   {200, 56, false}, {0, 1, false},   {1, 0, false},
                          {254, 1, true}, {1, 254, true},   {255, 1, false}, {256, 1, false},
                          {-1, 2, false}, {100, 20, true},  {1, 1, true}};
    for (const Case& c : cases) {
        FecCodecPtr codec(fec_codec_new(c.data, c.parity));
        EXPECT_EQ(codec != nullptr, c.created) << c.data << "+" << c.parity;
    }
    // Passes if it simply returns: freeing a null codec has to do nothing.
    fec_codec_free(nullptr);
}

TEST(FecCodec, ParityMatrixIsTheCauchyMatrixAndTheObjectIsAligned) {
    FecCodecPtr codec(fec_codec_new(100, 20));
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->total_shards, 120);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(codec.get()) % codec->kernels.width, 0u);
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 100; ++c) {
            const std::uint8_t e = codec->parity_matrix[r * 100 + c];
            // Each entry must be the inverse of r ^ (20 + c), so their product is 1. Rows use 0 to
            // 19 and columns 20 to 119; the ranges do not overlap, so the XOR is never 0 and the
            // inverse exists.
            EXPECT_EQ(reference_mul(e, r ^ (20 + c)), 1) << r << "," << c;
        }
    }
}

TEST(FecField, ProductsUseThe11DPolynomial) {
    // Under AES's 0x11B the two are inverses; here they are not.
    EXPECT_EQ(reference_mul(0x53, 0xCA), 0x8F);
    KernelSet kernels;
    // Called before the first gf_mul, so this test does not rely on another one having created a
    // codec.
    fec_tables_init(kernels);
    EXPECT_EQ(gf_mul(0x53, 0xCA), 0x8F);
    for (int a = 0; a < 256; ++a) {
        // 0 has no inverse; its product is 0 whatever gf_inv returns for it.
        EXPECT_EQ(gf_mul(static_cast<std::uint8_t>(a), gf_inv(static_cast<std::uint8_t>(a))),
                  a == 0 ? 0 : 1);
    }
}

// Reads the flags of the first processor listed. The set stays empty when the file cannot be
// opened or has no such line, and the caller then skips its test.
std::set<std::string> cpuinfo_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        // Searching backwards from position 0 can match only at the start of the line, which makes
        // this a prefix test.
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;) flags.insert(w);
        break;
    }
    return flags;
}

TEST(FecTiers, FeaturesAgreeWithTheKernelAndTheChoiceIsTheFirstSupportedTier) {
    const std::set<std::string> flags = cpuinfo_flags();
    if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
    for (const char* name : {"ssse3", "avx2", "avx512f", "avx512bw", "gfni"}) {
        EXPECT_EQ(cpu_has_feature(name), flags.count(name) == 1) << name;
    }
    // A name that no processor reports must give false and not an error.
    EXPECT_FALSE(cpu_has_feature("sse9"));
    // Shuffles on 512-bit vectors need AVX512BW: AVX512F alone must not pick that tier.
    EXPECT_EQ(tier_supported(Tier::Avx512), flags.count("avx512f") && flags.count("avx512bw"));
    EXPECT_TRUE(tier_supported(Tier::Scalar));

    Tier first = Tier::Scalar;
    // The order of kAllTiers is the order of preference: the first supported entry is the one
    // best_tier must return.
    for (Tier t : kAllTiers) {
        if (tier_supported(t)) {
            first = t;
            break;
        }
    }
    EXPECT_EQ(best_tier(), first);
    KernelSet kernels;
    const int width = fec_tables_init(kernels);
    // The return value is 0 for the scalar tier and the vector width of the chosen kernels
    // otherwise.
    EXPECT_EQ(width, first == Tier::Scalar ? 0 : kernels.width);
    FecCodecPtr codec(fec_codec_new(4, 2));
    // A new codec must make the same choice by itself, without being told a tier.
    EXPECT_EQ(codec->kernels.multiply_accumulate, kernels.multiply_accumulate);
}

class FecTier : public ::testing::TestWithParam<Tier> {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no kernel is called that the
        // processor cannot execute.
        if (!tier_supported(GetParam())) GTEST_SKIP() << "processor lacks this tier";
        // This fills scalar_ with the kernels of the best tier, and the next line replaces them
        // with the scalar ones. The two calls must stay in this order.
        fec_tables_init(scalar_);
        ASSERT_TRUE(kernels_for_tier(Tier::Scalar, scalar_));
        ASSERT_TRUE(kernels_for_tier(GetParam(), kernels_));
    }
    KernelSet kernels_;
    KernelSet scalar_;
};

// Every constant against every byte value, at lengths that exercise the vector steps, the
// single-vector step and the table tail.
TEST_P(FecTier, KernelsMatchTheFieldForEveryConstant) {
    // 1041 bytes are 65 vectors of 16 and 1 byte, 32 vectors of 32 and 17 bytes, or 16 vectors of
    // 64 and 17 bytes, so each of these widths leaves a tail.
    for (std::size_t length :
         {std::size_t{1}, std::size_t{17}, std::size_t{256 + 63}, std::size_t{1041}}) {
        std::vector<std::uint8_t> source(length), start(length);
        // 7 is odd, so i * 7 + 3 takes all 256 byte values within 256 positions. The lengths 319
        // and 1041 thus meet every value with every constant.
        for (std::size_t i = 0; i < length; ++i) {
            source[i] = static_cast<std::uint8_t>(i * 7 + 3);
            start[i] = static_cast<std::uint8_t>(i * 13 + 1);
        }
        for (int c = 0; c < 256; ++c) {
            const auto k = static_cast<std::uint8_t>(c);
            // scale works in place and needs its own copy of the source. The accumulator starts
            // from other bytes, so a kernel that overwrites instead of adding is caught.
            std::vector<std::uint8_t> accumulated = start, scaled = source;
            kernels_.multiply_accumulate(accumulated.data(), source.data(), k, length);
            kernels_.scale(scaled.data(), k, length);
            for (std::size_t i = 0; i < length; ++i) {
                ASSERT_EQ(accumulated[i], start[i] ^ reference_mul(k, source[i]))
                    << "mac c=" << c << " i=" << i << " length=" << length;
                ASSERT_EQ(scaled[i], reference_mul(k, source[i]))
                    << "scale c=" << c << " i=" << i << " length=" << length;
            }
        }
    }
}

TEST_P(FecTier, DotProductMatchesTheScalarTier) {
    std::mt19937 rng(7);
    for (std::size_t length :
         {std::size_t{1}, std::size_t{17}, std::size_t{1040}, std::size_t{1041}}) {
        for (auto [rows, sources] : {std::pair{1, 1}, std::pair{3, 5}, std::pair{9, 40}}) {
            std::vector<std::uint8_t> coefficients(rows * sources);
            // About a quarter of the coefficients are drawn from 0 and 1 alone, which purely
            // random bytes would rarely produce.
            for (auto& c : coefficients)
                c = static_cast<std::uint8_t>(rng() % 4 == 0 ? rng() % 2 : rng());
            std::vector<std::vector<std::uint8_t>> in(sources, std::vector<std::uint8_t>(length));
            for (auto& s : in) {
                for (auto& b : s) b = static_cast<std::uint8_t>(rng());
            }
            std::vector<std::vector<std::uint8_t>> ours(rows, std::vector<std::uint8_t>(length));
            for (auto& d : ours) {
                for (auto& b : d) b = static_cast<std::uint8_t>(rng());
            }
            // Both tiers start from the same random destination bytes, so they must also agree on
            // what happens to the former contents.
            auto expected = ours;
            std::vector<const std::uint8_t*> source_pointers;
            for (auto& s : in) source_pointers.push_back(s.data());
            std::vector<std::uint8_t*> ours_pointers, expected_pointers;
            for (int r = 0; r < rows; ++r) {
                ours_pointers.push_back(ours[r].data());
                expected_pointers.push_back(expected[r].data());
            }
            kernels_.dot_product(ours_pointers.data(), rows, source_pointers.data(), sources,
                                 coefficients.data(), length);
            scalar_.dot_product(expected_pointers.data(), rows, source_pointers.data(), sources,
                                coefficients.data(), length);
            EXPECT_EQ(ours, expected) << rows << "x" << sources << " length " << length;
        }
    }
}

// Every loss pattern up to the parity count, shard sizes 1, 17 and 1041: the rebuilt data must
// be the lost data, byte for byte what ISA-L rebuilds from the same survivors.
TEST_P(FecTier, EveryLossPatternRebuildsWhatIsalRebuilds) {
    std::mt19937 rng(1);
    for (auto [data, parity] : {std::pair{4, 2}, std::pair{10, 4}, std::pair{1, 3}}) {
        FecCodecPtr codec(fec_codec_new(data, parity));
        ASSERT_TRUE(fec_codec_use_tier(codec.get(), GetParam()));
        for (int size : {1, 17, 1041}) {
            Block ours(data, parity, size, codec->parity_matrix, rng);
            // The copy has the same data and parity, so both decoders see the same survivors and
            // the same garbage.
            Block theirs = ours;
            // That is 22 patterns for 4 + 2, 1471 for 10 + 4 and 15 for 1 + 3, with nothing lost
            // as the first in each case.
            for (const auto& marks : loss_patterns(data + parity, parity)) {
                ours.lose(marks);
                theirs.lose(marks);
                ASSERT_EQ(fec_codec_reconstruct(codec.get(), ours.pointers().data(), marks.data(),
                                                data + parity, size),
                          0);
                ASSERT_TRUE(theirs.isal.decode(theirs.pointers().data(), marks.data(), size));
                for (int i = 0; i < data; ++i) {
                    ASSERT_TRUE(std::equal(ours.shard(i), ours.shard(i) + size,
                                           ours.original.data() + i * size))
                        << data << "+" << parity << " size " << size << " shard " << i;
                    ASSERT_TRUE(std::equal(ours.shard(i), ours.shard(i) + size, theirs.shard(i)));
                }
                for (int i = data; i < data + parity; ++i) {
                    // The codec rebuilds data only, so a lost parity shard must still hold the
                    // filler that lose() wrote.
                    if (marks[i]) {
                        ASSERT_EQ(ours.shard(i)[0], 0xA5) << "missing parity touched";
                    }
                }
            }
        }
    }
}

TEST_P(FecTier, VideoSizedBlocksRebuildLikeIsal) {
    std::mt19937 rng(2);
    FecCodecPtr codec(fec_codec_new(100, 20));
    ASSERT_TRUE(fec_codec_use_tier(codec.get(), GetParam()));
    for (int size : {17, 1040, 1041}) {
        Block ours(100, 20, size, codec->parity_matrix, rng);
        Block theirs = ours;
        // 120 shards have far too many loss patterns to try them all, so one random pattern is
        // drawn for each count. Some losses may fall on parity, which leaves fewer data shards to
        // rebuild.
        for (int lost : {1, 10, 20}) {
            std::vector<std::uint8_t> marks(120, 0);
            std::fill(marks.begin(), marks.begin() + lost, std::uint8_t{1});
            std::shuffle(marks.begin(), marks.end(), rng);
            ours.lose(marks);
            theirs.lose(marks);
            ASSERT_EQ(
                fec_codec_reconstruct(codec.get(), ours.pointers().data(), marks.data(), 120, size),
                0);
            ASSERT_TRUE(theirs.isal.decode(theirs.pointers().data(), marks.data(), size));
            // Compares the 100 data shards only, because lost parity stays overwritten.
            EXPECT_TRUE(std::equal(ours.bytes.begin(), ours.bytes.begin() + 100 * size,
                                   ours.original.begin()))
                << lost << " lost, size " << size;
            EXPECT_TRUE(std::equal(ours.bytes.begin(), ours.bytes.begin() + 100 * size,
                                   theirs.bytes.begin()));
        }
    }
}

// Tiers the processor lacks are instantiated too and show up as skipped.
INSTANTIATE_TEST_SUITE_P(AllTiers, FecTier, ::testing::ValuesIn(kAllTiers), tier_label);

// One (4, 2) block of 64-byte shards with the codec's own parity.
class FecReconstruct : public ::testing::Test {
  protected:
    static constexpr int kSize = 64;
    // Must run before reconstruct(), since the marks and shard pointers are empty until then.
    // Tests can change either afterwards to build a bad call.
    void lose(const std::vector<std::uint8_t>& marks) {
        marks_ = marks;
        block_.lose(marks);
        shards_ = block_.pointers();
    }
    // The default count of 6 is the codec's 4 data and 2 parity shards.
    int reconstruct(int shard_count = 6, int size = kSize) {
        return fec_codec_reconstruct(codec_.get(), shards_.data(), marks_.data(), shard_count,
                                     size);
    }
    bool data_intact() {
        return std::equal(block_.bytes.begin(), block_.bytes.begin() + 4 * kSize,
                          block_.original.begin());
    }

    // The declaration order matters: members are initialised from top to bottom, and block_ needs
    // both rng_ and the matrix in codec_.
    std::mt19937 rng_{3};
    FecCodecPtr codec_{fec_codec_new(4, 2)};
    Block block_{4, 2, kSize, codec_->parity_matrix, rng_};
    std::vector<std::uint8_t> marks_;
    std::vector<std::uint8_t*> shards_;
};

TEST_F(FecReconstruct, UsesTheFirstPresentParityShard) {
    lose({0, 1, 0, 0, 0, 0});
    // Shard 5 is damaged but present: only shard 4 may be read.
    std::fill(block_.shard(5), block_.shard(5) + kSize, std::uint8_t{0x3C});
    ASSERT_EQ(reconstruct(), 0);
    EXPECT_TRUE(data_intact());
}

TEST_F(FecReconstruct, TooFewSurvivorsFail) {
    // Three losses leave 3 shards where 4 are needed.
    lose({1, 0, 0, 1, 1, 0});
    EXPECT_EQ(reconstruct(), -1);
}

TEST_F(FecReconstruct, NothingMissingTouchesNoBuffer) {
    // Both parity shards are lost but the data is whole, so the call has to succeed without
    // writing, even to the lost parity.
    lose({0, 0, 0, 0, 1, 1});
    const std::vector<std::uint8_t> before = block_.bytes;
    EXPECT_EQ(reconstruct(), 0);
    EXPECT_EQ(block_.bytes, before);
}

TEST_F(FecReconstruct, BadArgumentsFail) {
    // One lost data shard with both parity shards present can be rebuilt, so each failure below
    // comes from the one argument that is changed.
    lose({1, 0, 0, 0, 0, 0});
    EXPECT_EQ(fec_codec_reconstruct(nullptr, shards_.data(), marks_.data(), 6, kSize), -1);
    EXPECT_EQ(fec_codec_reconstruct(codec_.get(), nullptr, marks_.data(), 6, kSize), -1);
    EXPECT_EQ(fec_codec_reconstruct(codec_.get(), shards_.data(), nullptr, 6, kSize), -1);
    EXPECT_EQ(reconstruct(6, 0), -1);
    EXPECT_EQ(reconstruct(6, -16), -1);
    // Fewer entries than the codec's 6 shards are refused.
    EXPECT_EQ(reconstruct(5), -1);
    // A missing data shard without a buffer, and a survivor that is read but has none.
    shards_[0] = nullptr;
    EXPECT_EQ(reconstruct(), -1);
    shards_ = block_.pointers();
    shards_[2] = nullptr;
    EXPECT_EQ(reconstruct(), -1);
    // More entries than needed are fine: only the first data + parity are looked at.
    shards_ = block_.pointers();
    // The seventh entry is marked missing and has no buffer, so reading it as a shard would show
    // up as a failure.
    shards_.push_back(nullptr);
    marks_.push_back(1);
    EXPECT_EQ(reconstruct(7), 0);
    EXPECT_TRUE(data_intact());
}

TEST(FecCallerMatrix, UsesCoefficientsTheCallerWroteAndRefusesAnUnsolvableOrder) {
    // The audio stream's coefficients replace the Cauchy rows of a (4, 2) codec.
    const std::uint8_t audio[8] = {0x77, 0x40, 0x38, 0x0E, 0xC7, 0xA7, 0x0D, 0x6C};
    std::mt19937 rng(8);
    FecCodecPtr codec(fec_codec_new(4, 2));
    // Replaces the matrix in the codec itself, and the Block below takes it from there, so parity
    // and reconstruction use the same coefficients.
    std::copy(audio, audio + 8, codec->parity_matrix);
    Block block(4, 2, 33, codec->parity_matrix, rng);
    // All 22 patterns must be solvable with these coefficients, including the loss of any two data
    // shards.
    for (const auto& marks : loss_patterns(6, 2)) {
        block.lose(marks);
        ASSERT_EQ(fec_codec_reconstruct(codec.get(), block.pointers().data(), marks.data(), 6, 33),
                  0);
        EXPECT_TRUE(
            std::equal(block.bytes.begin(), block.bytes.begin() + 4 * 33, block.original.begin()));
    }
    // Rows whose leading coefficient is 0 for the lost shards: elimination without row
    // exchanges cannot solve it, and saying so beats returning wrong bytes.
    FecCodecPtr plain(fec_codec_new(2, 2));
    // Parity shard 0 equals data shard 1 and parity shard 1 equals data shard 0. The data could be
    // read off directly, but with both data shards lost the first pivot is 0, so the expected
    // answer is -1.
    const std::uint8_t swapped[4] = {0, 1, 1, 0};
    std::copy(swapped, swapped + 4, plain->parity_matrix);
    Block two(2, 2, 8, plain->parity_matrix, rng);
    std::vector<std::uint8_t> marks = {1, 1, 0, 0};
    two.lose(marks);
    EXPECT_EQ(fec_codec_reconstruct(plain.get(), two.pointers().data(), marks.data(), 4, 8), -1);
}

}  // namespace
}  // namespace tessaline::fec
