/*
 * Wraps decoded video frames and hands the newest one between threads. A DecodedFrame owns its
 * AVFrame and exposes the planes without copying; LatestFrameSlot holds one shared frame with a
 * publish count, and StreamSize a width and height, each under its own mutex.
 */
#include "media/decoded_frame.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
}

namespace pelsar::stream {

std::string_view debug_text(PixelLayout layout) {
    return layout == PixelLayout::I420 ? "I420" : "Nv12";
}

DecodedFrame::DecodedFrame(AVFrame* frame, std::int64_t id, PixelLayout layout)
    : frame_(frame), id_(id), layout_(layout) {}

DecodedFrame::~DecodedFrame() {
    av_frame_free(&frame_);
}

FrameSize DecodedFrame::dimensions() const {
    if (!frame_) return {};
    return {static_cast<std::uint32_t>(std::max(frame_->width, 0)),
            static_cast<std::uint32_t>(std::max(frame_->height, 0))};
}

std::optional<Plane> DecodedFrame::plane(std::size_t index) const {
    const std::size_t planes = layout_ == PixelLayout::I420 ? 3 : 2;
    if (!frame_ || index >= planes) return std::nullopt;
    const int stride = frame_->linesize[index];
    const std::uint8_t* data = frame_->data[index];
    if (stride <= 0 || !data || frame_->height < 0) return std::nullopt;
    // Chroma has half the rows, rounded up: a height of 1081 gives 541. The plane's size counts
    // whole strides, padding included, and its pointer lasts only as long as the frame.
    const std::size_t rows = index == 0 ? static_cast<std::size_t>(frame_->height)
                                        : (static_cast<std::size_t>(frame_->height) + 1) / 2;
    return Plane{data, rows * static_cast<std::size_t>(stride), stride};
}

void LatestFrameSlot::publish(std::shared_ptr<const DecodedFrame> frame) {
    // Declared outside the lock, so the old frame, if this was its last reference, is freed after
    // the mutex is released.
    std::shared_ptr<const DecodedFrame> previous;
    {
        std::lock_guard lock(mutex_);
        ++published_;
        previous = std::exchange(frame_, std::move(frame));
    }
}

void LatestFrameSlot::clear() {
    // Declared before the lock and so destroyed after it: freeing the frame does not hold up
    // readers. The publish count stays as it is.
    std::shared_ptr<const DecodedFrame> previous;
    std::lock_guard lock(mutex_);
    previous = std::move(frame_);
}

LatestFrame LatestFrameSlot::read() const {
    std::lock_guard lock(mutex_);
    return {frame_, published_};
}

void StreamSize::set(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(mutex_);
    size_ = {width, height};
}

FrameSize StreamSize::read() const {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace pelsar::stream
