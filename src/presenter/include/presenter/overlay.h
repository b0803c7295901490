// The hint picture the web UI draws on a canvas and hands over as raw RGBA bytes; the presenter
// draws it centred near the top of its surface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pelsar::stream {

struct OverlayBitmap {
    std::string rgba;  // width × height pixels, R G B A, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool dismissable = false;  // the dismiss hotkey may remove it
    bool windowed = false;     // also over the embedded surface, not only in fullscreen
};

// The byte length of a width × height RGBA bitmap; none when it does not fit in 64 bits.
std::optional<std::uint64_t> overlay_byte_length(std::uint32_t width, std::uint32_t height);

// The presenter's one overlay and its generation. Any thread.
class OverlaySlot {
  public:
    // Every call, a clear included, starts a new generation.
    void set(std::optional<OverlayBitmap> bitmap);
    // (generation, overlay) under the slot's lock.
    std::pair<std::uint64_t, std::shared_ptr<const OverlayBitmap>> current() const;

  private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const OverlayBitmap> current_;
};

}  // namespace pelsar::stream
