// Pictures of the fake host's test card, decoded with libavcodec, and what a viewer checks on
// them: the four colour fields (red, green, blue, white, BT.601 limited range) on rows outside the
// block's band, and where the black block stands. The expected place is written out here from the
// card's description, not taken from the host's code.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tessaline-common/video_decoding.h"

namespace pelsar::testing {

struct Yuv {
    int y, u, v;
};
inline constexpr Yuv kCardFields[4] = {
    {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
inline constexpr Yuv kBlack = {16, 128, 128};

struct Picture {
    int width = 0, height = 0;
    std::int64_t number = 0;
    std::vector<std::uint8_t> y, u, v;  // 4:2:0, rows packed

    Yuv at(int x, int row) const {
        const std::size_t c = static_cast<std::size_t>(row / 2) * (width / 2) + x / 2;
        return {y[static_cast<std::size_t>(row) * width + x], u[c], v[c]};
    }
};

// The band the block moves in, and its left edge in picture `index`.
struct Band {
    int top, height, block_width;
};
inline Band card_band(int width, int height) {
    return {7 * height / 16, height / 8, (width / 16) & ~1};
}
inline int expected_block_left(int width, int index) {
    const int block_width = (width / 16) & ~1;
    return ((index * (width / 64)) % (width - block_width)) & ~1;
}

inline bool near(const Yuv& got, const Yuv& want, int tolerance) {
    return std::abs(got.y - want.y) <= tolerance && std::abs(got.u - want.u) <= tolerance &&
           std::abs(got.v - want.v) <= tolerance;
}

inline std::string text(const Yuv& c) {
    return "(" + std::to_string(c.y) + "," + std::to_string(c.u) + "," + std::to_string(c.v) + ")";
}

// The field samples at the middle of each quarter, on rows h/4 and 3h/4, that are off by more
// than `tolerance`; empty when all match.
inline std::string field_faults(const Picture& p, int tolerance) {
    std::string faults;
    for (const int row : {p.height / 4, 3 * p.height / 4}) {
        for (int field = 0; field < 4; ++field) {
            const int x = field * p.width / 4 + p.width / 8;
            const Yuv got = p.at(x, row);
            if (!near(got, kCardFields[field], tolerance))
                faults += " field " + std::to_string(field) + " at " + std::to_string(x) + "," +
                          std::to_string(row) + " is " + text(got);
        }
    }
    return faults;
}

// The left edge of the block on the band's middle row: the first sample darker than halfway
// between its field and black; -1 when the row has none.
inline int block_left(const Picture& p) {
    const Band band = card_band(p.width, p.height);
    const int row = band.top + band.height / 2;
    for (int x = 0; x < p.width; ++x) {
        const int field_y = kCardFields[x * 4 / p.width].y;
        if (p.at(x, row).y < (field_y + kBlack.y) / 2) return x;
    }
    return -1;
}

// Decodes H.264 access units into pictures.
class CardDecoder {
  public:
    std::vector<Picture> decode(const std::vector<std::uint8_t>& bytes, std::int64_t number) {
        std::vector<Picture> out;
        decoder_.decode_each(bytes, number, [&out](const AVFrame& f) { out.push_back(copy(f)); });
        return out;
    }

  private:
    static Picture copy(const AVFrame& f) {
        Picture p;
        p.width = f.width;
        p.height = f.height;
        p.number = f.pts;
        const auto plane = [&f](int index, int w, int h) {
            std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
            for (int row = 0; row < h; ++row)
                std::copy_n(f.data[index] + static_cast<std::ptrdiff_t>(row) * f.linesize[index], w,
                            out.begin() + static_cast<std::ptrdiff_t>(row) * w);
            return out;
        };
        p.y = plane(0, f.width, f.height);
        p.u = plane(1, f.width / 2, f.height / 2);
        p.v = plane(2, f.width / 2, f.height / 2);
        return p;
    }

    PictureDecoder decoder_{false};
};

}  // namespace pelsar::testing
