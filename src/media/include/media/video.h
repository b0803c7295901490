// The video sink of a stream: the engine's VideoDecoder over FFmpeg. H.264 and HEVC, decoded in
// software with slice threads or through VAAPI with the pictures copied back to NV12. Every
// picture goes into the presenter's latest-frame slot and wakes the presenter; every frame's timing
// goes to the stream metrics, and a thread logs a one-line summary every 5 s while the decoder is
// set up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>

#include "media/presenter_waker.h"
#include "media/video_backend.h"
#include "tessaline/stream.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace pelsar::stream {

class MetricsCollector;
struct MetricsSummary;

// The backend asked for and why it was chosen.
struct VideoBackendPick {
    bool hardware = false;
    std::string reason;
};
VideoBackendPick pick_video_backend(VideoBackendChoice choice, std::uint32_t pixel_count,
                                    unsigned cores);

// The processors the process may run on (its affinity mask); none when it cannot be read.
std::optional<unsigned> available_cores();

// True when FFmpeg has an HEVC decoder.
bool hevc_decoder_available();

// An FFmpeg error code as text.
std::string ffmpeg_error_text(int code);

// The thread that logs the stream line every 5 s while a decoder is set up. Ending it wakes the
// thread at once and joins it.
class VideoSummaryThread {
  public:
    // An error text when the thread could not be started.
    tl::expected<void, std::string> start(std::shared_ptr<MetricsCollector> metrics);
    void end();
    bool running() const { return thread_.joinable(); }
    ~VideoSummaryThread() { end(); }

  private:
    struct Channel {
        std::mutex mutex;
        std::condition_variable wake;
        bool closed = false;
    };
    std::shared_ptr<Channel> channel_;
    std::thread thread_;
};

// The line the summary thread logs after "yayın: ".
std::string video_summary_line(const MetricsSummary& summary);

class FfmpegVideoDecoder final : public tessaline::VideoDecoder {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    ~FfmpegVideoDecoder() override;

    std::int32_t setup(const tessaline::VideoSetup& setup) override;
    void start() override {}
    std::int32_t submit_decode_unit(const tessaline::DecodeUnit& unit) override;
    void stop() override;
    std::uint32_t supported_formats() override;
    std::optional<tessaline::DecoderCapabilities> capabilities() override;

    const std::string& decoder_name() const { return name_; }
    const std::string& reason() const { return reason_; }
    bool hardware() const { return device_ != nullptr; }
    std::optional<std::uint32_t> slices() const { return slices_; }
    bool summary_running() const { return summary_.running(); }

  private:
    friend tl::expected<std::unique_ptr<FfmpegVideoDecoder>, std::string> new_video_decoder(
        std::shared_ptr<MetricsCollector>, VideoBackendChoice, std::uint32_t, FrameOutlet, Clock);
    FfmpegVideoDecoder() = default;

    std::int32_t request_idr(std::chrono::steady_clock::time_point now);
    void log_decode_error(const char* function, int code);
    // One picture out of the decoder frame: copied back or moved, checked and published.
    void publish_picture();

    VideoSummaryThread summary_;
    std::string name_;
    std::string reason_;
    std::optional<std::uint32_t> slices_;
    std::optional<std::chrono::steady_clock::time_point> last_idr_request_;
    std::shared_ptr<MetricsCollector> metrics_;
    FrameOutlet outlet_;
    AVBufferRef* device_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::uint64_t error_count_ = 0;
    bool need_idr_ = false;
    bool caps_logged_ = false;
    bool bad_format_warned_ = false;
    Clock clock_;
};

// `pixel_count` is the target's width × height; `outlet.slot` must be set. `clock` times the
// key-frame requests.
tl::expected<std::unique_ptr<FfmpegVideoDecoder>, std::string> new_video_decoder(
    std::shared_ptr<MetricsCollector> metrics, VideoBackendChoice choice, std::uint32_t pixel_count,
    FrameOutlet outlet, FfmpegVideoDecoder::Clock clock = {});

}  // namespace pelsar::stream
