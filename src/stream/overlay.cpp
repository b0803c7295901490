/*
 * Holds the process-wide overlay bitmap behind one mutex and pairs it with a generation number, so
 * a reader can notice a change by comparing numbers.
 */
#include "stream/overlay.h"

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

void set_overlay(std::optional<OverlayBitmap> bitmap) {
    OverlaySlot& s = slot();
    std::lock_guard lock(s.mutex);
    ++s.generation;
    std::string_view what = "kaldırıldı";
    if (bitmap) what = bitmap->dismissable ? "kondu (kapatılabilir)" : "kondu (kapatılamaz)";
    // The move has to come after the flag above is read. Readers still holding the previous shared
    // pointer keep that bitmap alive.
    s.current = bitmap ? std::make_shared<const OverlayBitmap>(std::move(*bitmap)) : nullptr;
    log::debug("stream.presenter", "bindirme: {}", what);
}

std::pair<std::uint64_t, std::shared_ptr<const OverlayBitmap>> current_overlay() {
    OverlaySlot& s = slot();
    std::lock_guard lock(s.mutex);
    return {s.generation, s.current};
}

}  // namespace pelsar::stream
