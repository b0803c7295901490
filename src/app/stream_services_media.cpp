// The stream manager's services of this area: the video and audio decoders, the HEVC check and the
// latest-frame slot. The video decoders are handed the presenter's outlet, the audio outputs the
// main loop and the volume setting.
#include "app/stream_services.h"
#include "media/audio.h"
#include "media/decoded_frame.h"
#include "media/video.h"
#include "shell/main_loop_post.h"

namespace pelsar::app {

stream::VideoDecoderResult ProgramStreamServices::new_video_decoder(
    std::shared_ptr<stream::MetricsCollector> metrics, stream::VideoBackendChoice choice,
    std::uint32_t pixel_count) const {
    auto decoder = stream::new_video_decoder(std::move(metrics), choice, pixel_count,
                                             presenter_->frame_outlet());
    if (!decoder) return tl::unexpected(decoder.error());
    return std::unique_ptr<tessaline::VideoDecoder>(std::move(*decoder));
}

stream::AudioRendererResult ProgramStreamServices::new_audio_decoder() const {
    auto renderer = stream::new_audio_decoder(shell::main_loop_post(app_), volume_);
    if (!renderer) return tl::unexpected(renderer.error());
    return std::unique_ptr<tessaline::AudioRenderer>(std::move(*renderer));
}

bool ProgramStreamServices::hevc_decoder_available() const {
    return stream::hevc_decoder_available();
}

void ProgramStreamServices::clear_latest_frame() const {
    presenter_->latest_frames().clear();
}

}  // namespace pelsar::app
