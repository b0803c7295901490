// Where the embedded surface sits and what the presenter draws into outside fullscreen.
#pragma once

#include <cstdint>

namespace pelsar::stream {

// In the main window's client pixels (the web view's device pixels; the view fills the window).
struct SurfaceRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const SurfaceRect&) const = default;
};

// What the presenter draws into outside fullscreen: the surface window and its size (each >= 1).
struct SurfacePlacement {
    std::uint64_t window = 0;
    std::int32_t width = 1;
    std::int32_t height = 1;
    bool operator==(const SurfacePlacement&) const = default;
};

}  // namespace pelsar::stream
