// What the stream manager needs of its neighbours: the decoders, the presenter, the input and
// host cursor side, the transfer side channel and the link. Every service is a pure virtual
// member: a set-up that leaves one out does not compile, so no stream runs into a part that
// silently does nothing.
//
// The program's services are app::ProgramStreamServices (src/app/stream_services_<area>.cpp:
// one file per neighbour); tests hand in fakes of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "connection/current_stream.h"
#include "input/rumble.h"
#include "media/video_backend.h"
#include "presenter/presenter_start.h"
#include "tessaline/stream.h"

namespace pelsar::stream {

class MetricsCollector;

// "ffmpeg-sw" → Software, "ffmpeg-hw" → Hardware, anything else or nothing → Auto.
VideoBackendChoice video_backend_choice_from_env();

// The body of a per-stream thread; the manager runs it on a named thread of its own.
using StreamWorker = std::function<void()>;

using VideoDecoderResult = tl::expected<std::unique_ptr<tessaline::VideoDecoder>, std::string>;
using AudioRendererResult = tl::expected<std::unique_ptr<tessaline::AudioRenderer>, std::string>;

// Any thread may call every member; the manager holds the services for its whole life.
class StreamServices {
  public:
    virtual ~StreamServices() = default;

    // --- media (video and audio decoders, latest-frame slot) ---
    // The video sink of one connection; the error text goes inside "video çözücüsü kurulamadı: {}".
    virtual VideoDecoderResult new_video_decoder(std::shared_ptr<MetricsCollector> metrics,
                                                 VideoBackendChoice choice,
                                                 std::uint32_t pixel_count) const = 0;
    // The audio sink of one connection; the error text goes inside "ses çözücüsü kurulamadı: {}".
    virtual AudioRendererResult new_audio_decoder() const = 0;
    // True when FFmpeg has an HEVC decoder.
    virtual bool hevc_decoder_available() const = 0;
    // Drops the picture the latest-frame slot holds without advancing its published count.
    virtual void clear_latest_frame() const = 0;

    // --- presenter (presenter, fullscreen hold) ---
    // Called once, by init_stream_manager.
    virtual void start_presenter(PresenterStart start) const = 0;
    virtual bool fullscreen_wanted() const = 0;
    virtual void release_fullscreen_hold() const = 0;

    // --- input (rumble, host cursor channel) ---
    virtual void queue_rumble(const RumbleRequest& request) const = 0;
    virtual void set_host_cursor_visible(bool visible) const = 0;
    // Sets the remembered host pointer position to unknown.
    virtual void forget_host_pointer_position() const = 0;
    // The body of thread pelsar-host-cursor for `host`; it returns once `stream` is no longer
    // current.
    virtual StreamWorker host_cursor_channel(const std::string& host,
                                             const StreamTicket& stream) const = 0;

    // --- transfer (side channel) ---
    virtual void transfer_reset() const = 0;
    // The body of thread pelsar-transfer for `host`; it returns once `stream` is no longer
    // current.
    virtual StreamWorker transfer_channel(const std::string& host,
                                          const StreamTicket& stream) const = 0;

    // --- link ---
    // True when the link serving `host` recorded, at or after `since`, that the machine could not
    // reach its streaming software.
    virtual bool target_failed_since(const std::string& host,
                                     std::chrono::steady_clock::time_point since) const = 0;
};

}  // namespace pelsar::stream
