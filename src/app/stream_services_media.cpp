// The stream manager's services of this area: the video and audio decoders, the HEVC check and the
// latest-frame slot.
#include "app/stream_services.h"
#include "media/audio.h"
#include "media/decoded_frame.h"
#include "media/video.h"

namespace pelsar::app {

void fill_media_services(stream::StreamServices& services, const shell::App&) {
    services.new_video_decoder = [](std::shared_ptr<stream::MetricsCollector> metrics,
                                    stream::VideoBackendChoice choice, std::uint32_t pixels)
        -> tl::expected<std::unique_ptr<tessaline::VideoDecoder>, std::string> {
        auto decoder = stream::new_video_decoder(std::move(metrics), choice, pixels);
        if (!decoder) return tl::unexpected(decoder.error());
        return std::unique_ptr<tessaline::VideoDecoder>(std::move(*decoder));
    };
    services.new_audio_decoder =
        []() -> tl::expected<std::unique_ptr<tessaline::AudioRenderer>, std::string> {
        auto renderer = stream::new_audio_decoder();
        if (!renderer) return tl::unexpected(renderer.error());
        return std::unique_ptr<tessaline::AudioRenderer>(std::move(*renderer));
    };
    services.hevc_decoder_available = stream::hevc_decoder_available;
    services.clear_latest_frame = stream::clear_latest_frame;
}

}  // namespace pelsar::app
