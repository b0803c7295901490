// One decoded picture and the one-picture mailbox between the video decoder (the engine's
// decode thread) and the presenter (the main thread). Pictures are never queued: publishing a
// newer one releases the slot's reference to the older at once, and the presenter, which never
// empties the slot, tells a new picture from one it has drawn by the published count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

struct AVFrame;

namespace pelsar::stream {

enum class PixelLayout : std::uint8_t {
    I420,  // three planes Y, U, V (YUV420P, YUVJ420P)
    Nv12,  // two planes Y and interleaved UV
};
std::string_view debug_text(PixelLayout layout);  // "I420", "Nv12"

struct Plane {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;  // rows × stride
    int stride = 0;          // bytes
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const FrameSize&) const = default;
};

// A picture in system memory. Shared between the mailbox and the presenter; the FFmpeg frame is
// freed when the last holder lets go.
class DecodedFrame {
  public:
    // Takes ownership of `frame`.
    DecodedFrame(AVFrame* frame, std::int64_t id, PixelLayout layout);
    ~DecodedFrame();
    DecodedFrame(const DecodedFrame&) = delete;
    DecodedFrame& operator=(const DecodedFrame&) = delete;

    PixelLayout pixel_layout() const { return layout_; }
    // Width and height, a negative value read as 0.
    FrameSize dimensions() const;
    // Plane 0 always; 1 and 2 for I420, 1 for Nv12. Chroma planes have (height + 1) / 2 rows, as
    // FFmpeg stores them. None for another index, a missing pointer, a stride of 0 or less or a
    // negative height.
    std::optional<Plane> plane(std::size_t index) const;
    // The presentation time in nanoseconds, 0 when the decoder reported none.
    std::int64_t frame_id() const { return id_; }

  private:
    AVFrame* frame_;
    std::int64_t id_;
    PixelLayout layout_;
};

// What the presenter reads from its slot: the newest picture (none after a clear) and how many were
// published.
struct LatestFrame {
    std::shared_ptr<const DecodedFrame> frame;
    std::uint64_t published = 0;
};

class LatestFrameSlot {
  public:
    // Replaces the held picture and counts it.
    void publish(std::shared_ptr<const DecodedFrame> frame);
    // Releases the held picture; the count stays.
    void clear();
    LatestFrame read() const;

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const DecodedFrame> frame_;
    std::uint64_t published_ = 0;
};

// The picture size of the running stream, written at every decoder set-up. Its owner makes one
// and hands it to the decoders it makes (with the slot), so two streams never share a size.
class StreamSize {
  public:
    void set(std::uint32_t width, std::uint32_t height);
    FrameSize read() const;

  private:
    mutable std::mutex mutex_;
    FrameSize size_;
};

}  // namespace pelsar::stream
