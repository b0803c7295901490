// What the presenter's drawing step reads of its scheduling half.
#pragma once

#include <cstdint>
#include <optional>

#include "presenter/presenter.h"

namespace pelsar::stream {

// A copy of the registry's items; none before start_presenter.
std::optional<PresenterStart> presenter_registry_copy();
void count_presented_frame();

// Where a w×h picture sits, centred and scaled to fit, on an ow×oh output; none when a size is
// unknown or zero (the picture then covers the whole output).
struct PictureRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PictureRect&) const = default;
};
std::optional<PictureRect> letterbox(std::int64_t ow, std::int64_t oh, std::uint32_t w,
                                     std::uint32_t h);

}  // namespace pelsar::stream
