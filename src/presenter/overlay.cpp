#include "presenter/overlay.h"

#include <limits>
#include <mutex>

#include "base/log.h"

namespace pelsar::stream {
namespace {

struct OverlaySlot {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::shared_ptr<const OverlayBitmap> current;
};

OverlaySlot& slot() {
    static OverlaySlot s;
    return s;
}

}  // namespace

std::optional<std::uint64_t> overlay_byte_length(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t row = std::uint64_t{width} * 4;  // fits: width < 2^32
    if (height != 0 && row > std::numeric_limits<std::uint64_t>::max() / height)
        return std::nullopt;
    return row * height;
}

void set_overlay(std::optional<OverlayBitmap> bitmap) {
    OverlaySlot& s = slot();
    std::lock_guard lock(s.mutex);
    ++s.generation;
    std::string_view what = "kaldırıldı";
    if (bitmap) what = bitmap->dismissable ? "kondu (kapatılabilir)" : "kondu (kapatılamaz)";
    s.current = bitmap ? std::make_shared<const OverlayBitmap>(std::move(*bitmap)) : nullptr;
    log::debug("stream.presenter", "bindirme: {}", what);
}

std::pair<std::uint64_t, std::shared_ptr<const OverlayBitmap>> current_overlay() {
    OverlaySlot& s = slot();
    std::lock_guard lock(s.mutex);
    return {s.generation, s.current};
}

}  // namespace pelsar::stream
