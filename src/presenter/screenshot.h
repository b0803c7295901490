// The screenshot's device-independent bitmap and its way onto the clipboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace pelsar::stream {

// A bottom-up 24-bit BI_RGB bitmap (40-byte header, rows padded to 4 bytes) from rows of B G R A
// pixels, top row first, `pitch` bytes apart. Nothing for an empty picture, a short pitch or
// buffer, or sizes that do not fit the header.
std::optional<std::vector<std::uint8_t>> screenshot_dib(std::uint32_t width, std::uint32_t height,
                                                        std::size_t pitch,
                                                        std::span<const std::uint8_t> pixels);

// The bitmap as a .bmp file: the 14-byte "BM" file header (pixels at offset 54) and the bitmap.
std::vector<std::uint8_t> bmp_file(std::span<const std::uint8_t> dib);

// Offers the bitmap on the clipboard as image/bmp. Main thread only (GTK).
tl::expected<void, std::string> copy_dib_to_clipboard(std::span<const std::uint8_t> dib);

}  // namespace pelsar::stream
