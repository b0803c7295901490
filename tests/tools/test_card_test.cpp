// The fake host's test card as a client decodes it: the colour fields stay put and the black
// block walks along its band picture by picture; the black fault is black everywhere.
#include <gtest/gtest.h>

#include "card_picture.h"
#include "video_encoder.h"

using pelsar::fakehost::VideoCodec;
using pelsar::fakehost::VideoEncoder;
using pelsar::fakehost::VideoPicture;
using namespace pelsar::testing;

namespace {

constexpr int kTolerance = 8;

// Pictures 1 to `count` of `picture`, encoded as the host sends them and decoded again.
std::vector<Picture> round_trip(VideoPicture picture, int width, int height, int count) {
    auto encoder = VideoEncoder::open(VideoCodec::H264, width, height, 60, 4000, picture);
    EXPECT_TRUE(encoder) << encoder.error();
    std::vector<Picture> out;
    if (!encoder) return out;
    CardDecoder decoder;
    for (int index = 1; index <= count; ++index) {
        auto encoded = (*encoder)->encode(index, index == 1);
        EXPECT_TRUE(encoded) << encoded.error();
        if (!encoded) break;
        for (Picture& p : decoder.decode(encoded->access_unit, index)) out.push_back(std::move(p));
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(count));
    return out;
}

}  // namespace

TEST(TestCard, FieldsStayAndTheBlockMovesByItsFormula) {
    struct Case {
        int width, height, pictures;
    };
    // 64 pictures of 640 wide run the block past its turning point (600) back to the left.
    for (const Case c : {Case{640, 360, 64}, Case{1920, 1080, 6}, Case{1280, 720, 4}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const Band band = card_band(c.width, c.height);
        for (const Picture& p : round_trip(VideoPicture::TestCard, c.width, c.height, c.pictures)) {
            SCOPED_TRACE("picture " + std::to_string(p.number));
            ASSERT_EQ(p.width, c.width);
            EXPECT_EQ(field_faults(p, kTolerance), "");
            const int left = expected_block_left(c.width, static_cast<int>(p.number));
            EXPECT_NEAR(block_left(p), left, 2);
            const int middle = band.top + band.height / 2;
            const Yuv inside = p.at(left + band.block_width / 2, middle);
            EXPECT_TRUE(near(inside, kBlack, kTolerance)) << text(inside);
            // Just above and below the band, and beside the block within it, the field shows.
            const int x = left + band.block_width / 2;
            for (const int row : {band.top - 8, band.top + band.height + 8}) {
                EXPECT_TRUE(near(p.at(x, row), kCardFields[x * 4 / c.width], kTolerance))
                    << "row " << row << " " << text(p.at(x, row));
            }
            const int beside = (left + c.width / 2) % c.width;
            EXPECT_TRUE(near(p.at(beside, middle), kCardFields[beside * 4 / c.width], kTolerance))
                << "beside at " << beside << " " << text(p.at(beside, middle));
        }
    }
}

TEST(TestCard, BlackFaultIsBlackEverywhere) {
    for (const Picture& p : round_trip(VideoPicture::Black, 640, 360, 3)) {
        for (const int row : {0, 90, 180, 270, 359})
            for (const int x : {0, 80, 240, 400, 560, 639})
                EXPECT_TRUE(near(p.at(x, row), kBlack, 4)) << x << "," << row;
    }
}
