/*
 * Measures RGBA bitmaps and keeps the current overlay beside a counter, so a reader that remembers
 * the last number can tell whether the picture has changed.
 */
#include "presenter/overlay.h"

#include <limits>
#include <mutex>

#include "base/log.h"

namespace pelsar::stream {

std::optional<std::uint64_t> overlay_byte_length(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;  // fits: width < 2^32
    // Dividing the limit instead of multiplying detects overflow before it happens. The zero test
    // keeps the division defined; a zero height yields 0 bytes.
    if (height != 0 && row > std::numeric_limits<std::uint64_t>::max() / height)
        return std::nullopt;
    return row * height;
}

void OverlaySlot::set(std::optional<OverlayBitmap> bitmap) {
    std::lock_guard lock(mutex_);
    ++generation_;
    std::string_view what = "kaldırıldı";
    if (bitmap) what = bitmap->dismissable ? "kondu (kapatılabilir)" : "kondu (kapatılamaz)";
    current_ = bitmap ? std::make_shared<const OverlayBitmap>(std::move(*bitmap)) : nullptr;
    log::debug("stream.presenter", "bindirme: {}", what);
}

std::pair<std::uint64_t, std::shared_ptr<const OverlayBitmap>> OverlaySlot::current() const {
    std::lock_guard lock(mutex_);
    return {generation_, current_};
}

}  // namespace pelsar::stream
