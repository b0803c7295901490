// The picture's planes as the presenter copies them, and the one-picture mailbox.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/decoded_frame.h"

namespace pelsar::stream {
namespace {

// Builds real FFmpeg frames, wraps them in DecodedFrame and checks that each plane's pointer,
// stride and length reach the bottom row, and that damaged planes come back empty. The wrapper
// works on the very AVFrame that picture() allocates: a test may go on changing it through the raw
// pointer, and no test frees it. The slot test then passes wrapped pictures through publish, read
// and clear, watching their lifetime by reference count.
AVFrame* picture(AVPixelFormat format, int width, int height) {
    AVFrame* f = av_frame_alloc();
    f->format = format;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f, 0), 0);
    return f;
}

TEST(VideoDecoderFrame, PlanesCoverEveryRowFfmpegStores) {
    struct Case {
        AVPixelFormat format;
        PixelLayout layout;
        int width, height;
        std::size_t planes;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, PixelLayout::I420, 64, 36, 3},
        {AV_PIX_FMT_YUV420P, PixelLayout::I420, 63, 35, 3},  // odd: chroma keeps the last row
        {AV_PIX_FMT_NV12, PixelLayout::Nv12, 64, 35, 2},
    };
    for (const auto& c : cases) {
        AVFrame* raw = picture(c.format, c.width, c.height);
        // Mark the bottom row of every plane.
        for (std::size_t i = 0; i < c.planes; ++i) {
            // Chroma rows round up: height 35 gives (35 + 1) / 2 = 18, where plain division would
            // leave out the last one.
            const int rows = i == 0 ? c.height : (c.height + 1) / 2;
            // FFmpeg leaves the new buffer uninitialised, so it is zeroed first; otherwise a stray
            // 0xAB could hide a wrong length.
            std::memset(raw->data[i], 0, static_cast<std::size_t>(raw->linesize[i]) * rows);
            raw->data[i][static_cast<std::size_t>(raw->linesize[i]) * (rows - 1)] = 0xAB;
        }
        DecodedFrame frame(raw, 7, c.layout);
        EXPECT_EQ(frame.dimensions(), (FrameSize{std::uint32_t(c.width), std::uint32_t(c.height)}));
        EXPECT_EQ(frame.frame_id(), 7);
        // Runs past the real planes on purpose: NV12 has two, so indexes 2 and 3 must give
        // nothing.
        for (std::size_t i = 0; i < 4; ++i) {
            auto p = frame.plane(i);
            if (i >= c.planes) {
                EXPECT_FALSE(p) << i;
                continue;
            }
            ASSERT_TRUE(p) << i;
            // A length-checked copy of the plane carries its bottom row.
            std::vector<std::uint8_t> copy(p->data, p->data + p->length);
            // Keeps the unsigned subtraction below from wrapping.
            ASSERT_GE(copy.size(), static_cast<std::size_t>(p->stride));
            // One stride back from the end is the marked byte only if the length covers all rows;
            // one row short, it would read 0.
            EXPECT_EQ(copy[copy.size() - static_cast<std::size_t>(p->stride)], 0xAB)
                << c.height << " plane " << i;
        }
    }
}

TEST(VideoDecoderFrame, BrokenPlanesGiveNothing) {
    AVFrame* raw = picture(AV_PIX_FMT_YUV420P, 16, 16);
    raw->linesize[1] = 0;
    raw->data[2] = nullptr;
    DecodedFrame frame(raw, 0, PixelLayout::I420);
    EXPECT_TRUE(frame.plane(0));
    EXPECT_FALSE(frame.plane(1));
    EXPECT_FALSE(frame.plane(2));
    // A negative height must read as 0, not wrap to a huge unsigned number.
    raw->height = -4;
    EXPECT_FALSE(frame.plane(0));
    EXPECT_EQ(frame.dimensions(), (FrameSize{16, 0}));
}

TEST(VideoDecoderSlot, KeepsOnlyTheNewestPictureAndCountsEach) {
    LatestFrameSlot slot;
    auto first =
        std::make_shared<DecodedFrame>(picture(AV_PIX_FMT_YUV420P, 16, 16), 1, PixelLayout::I420);
    // Taken before the move, and weak so that it does not keep the picture alive itself.
    std::weak_ptr<DecodedFrame> first_seen = first;
    slot.publish(std::move(first));
    slot.publish(
        std::make_shared<DecodedFrame>(picture(AV_PIX_FMT_NV12, 16, 16), 2, PixelLayout::Nv12));
    EXPECT_TRUE(first_seen.expired());  // never queued: freed as soon as it is replaced
    auto latest = slot.read();
    ASSERT_TRUE(latest.frame);
    EXPECT_EQ(latest.frame->frame_id(), 2);
    EXPECT_EQ(latest.published, 2u);
    // A clear drops the picture, the count stays; a reader's reference outlives it.
    slot.clear();
    EXPECT_FALSE(slot.read().frame);
    EXPECT_EQ(slot.read().published, 2u);
    EXPECT_EQ(latest.frame->frame_id(), 2);
}

}  // namespace
}  // namespace pelsar::stream
