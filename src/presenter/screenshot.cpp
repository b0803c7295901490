/*
 * Turns a picture's 32-bit pixels into a 24-bit bitmap, wraps that as a .bmp file in memory and
 * offers the file to other programs through the GTK clipboard. copy_dib_to_clipboard calls
 * bmp_file itself, so it takes the bare bitmap that screenshot_dib returns. Header fields are
 * written byte by byte, low byte first, whatever the machine's own byte order.
 */
#include "screenshot.h"

#include <gtk/gtk.h>

#include <cstring>
#include <limits>

namespace pelsar::stream {
namespace {

void put_u16(std::uint8_t* at, std::uint16_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kInfoHeader = 40;
constexpr std::size_t kFileHeader = 14;
constexpr char kBmpMime[] = "image/bmp";

}  // namespace

std::optional<std::vector<std::uint8_t>> screenshot_dib(std::uint32_t width, std::uint32_t height,
                                                        std::size_t pitch,
                                                        std::span<const std::uint8_t> pixels) {
    constexpr std::uint64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
    if (pitch < std::uint64_t{width} * 4) return std::nullopt;
    // The last row must be present at full pitch too: a buffer that ends right after its last
    // pixel is refused when the pitch exceeds width * 4.
    const std::uint64_t needed = std::uint64_t{pitch} * height;
    if (pixels.size() < needed) return std::nullopt;
    // Rounds a row up to a multiple of 4 bytes: width 5 gives 15 bytes, and (15 + 3) / 4 * 4 = 16.
    const std::uint64_t stride = (std::uint64_t{width} * 3 + 3) / 4 * 4;
    const std::uint64_t image = stride * height;
    if (image > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

    std::vector<std::uint8_t> out(kInfoHeader + image, 0);
    put_u32(&out[0], kInfoHeader);
    put_u32(&out[4], width);
    put_u32(&out[8], height);
    put_u16(&out[12], 1);
    put_u16(&out[14], 24);
    put_u32(&out[16], 0);
    put_u32(&out[20], static_cast<std::uint32_t>(image));
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* src = pixels.data() + std::size_t{row} * pitch;
        // Source row 0 lands in the last stored row, as a positive height means bottom-up. The
        // copy drops the fourth byte of each pixel, and the row padding keeps its zeros.
        std::uint8_t* dst = out.data() + kInfoHeader + (height - 1 - row) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::memcpy(dst + std::size_t{x} * 3, src + std::size_t{x} * 4, 3);
        }
    }
    return out;
}

std::vector<std::uint8_t> bmp_file(std::span<const std::uint8_t> dib) {
    std::vector<std::uint8_t> out(kFileHeader + dib.size(), 0);
    out[0] = 'B';
    out[1] = 'M';
    put_u32(&out[2], static_cast<std::uint32_t>(out.size()));
    put_u32(&out[10], static_cast<std::uint32_t>(kFileHeader + kInfoHeader));
    std::memcpy(out.data() + kFileHeader, dib.data(), dib.size());
    return out;
}

tl::expected<void, std::string> copy_dib_to_clipboard(std::span<const std::uint8_t> dib) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard == nullptr) return tl::unexpected(std::string("pano açılamadı"));
    // GTK asks for the bytes later, when a program pastes, so they stay on the heap until the
    // clear callback deletes them.
    auto* file = new std::vector<std::uint8_t>(bmp_file(dib));
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>(kBmpMime), 0, 0}};
    const gboolean set = gtk_clipboard_set_with_data(
        clipboard, kTargets, 1,
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
            const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(data);
            gtk_selection_data_set(selection, gdk_atom_intern_static_string(kBmpMime), 8,
                                   bytes->data(), static_cast<gint>(bytes->size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
        file);
    if (!set) {
        // When the call fails GTK runs neither callback, so the buffer is freed here.
        delete file;
        return tl::unexpected(std::string("pano yazılamadı"));
    }
    gtk_clipboard_set_can_store(clipboard, kTargets, 1);
    return {};
}

}  // namespace pelsar::stream
