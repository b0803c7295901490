// What the stream manager needs of its neighbours: the decoders, the presenter, the input and
// host cursor side, the transfer side channel and the link. Each member does nothing or answers
// no until the module named beside it fills it; the decoder factories then fail with their text,
// so no stream runs into a sink that drops its frames.
//
// The program fills the members at set-up (src/app/stream_services.cpp: one fill function per
// neighbour); tests put stand-ins of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "input/rumble.h"
#include "media/video_backend.h"
#include "presenter/presenter_start.h"
#include "tessaline/stream.h"

namespace pelsar::stream {

class MetricsCollector;

// "ffmpeg-sw" → Software, "ffmpeg-hw" → Hardware, anything else or nothing → Auto.
VideoBackendChoice video_backend_choice_from_env();

// What the decoder factories answer until the media module fills them: a build without FFmpeg.
inline constexpr std::string_view kNoVideoDecoderText = "FFmpeg'de H.264 çözücüsü yok";
inline constexpr std::string_view kNoAudioDecoderText = "FFmpeg'de Opus çözücüsü yok";

// A per-stream thread's start: the error text when the thread could not be created.
using ThreadStart = tl::expected<void, std::string>;

struct StreamServices {
    // --- media (video and audio decoders, latest-frame slot) ---
    // The video sink of one connection; the error text goes inside "video çözücüsü kurulamadı: {}".
    std::function<tl::expected<std::unique_ptr<tessaline::VideoDecoder>, std::string>(
        std::shared_ptr<MetricsCollector> metrics, VideoBackendChoice choice,
        std::uint32_t pixel_count)>
        new_video_decoder = [](auto, auto, auto) {
            return tl::expected<std::unique_ptr<tessaline::VideoDecoder>, std::string>(
                tl::unexpect, std::string(kNoVideoDecoderText));
        };
    // The audio sink of one connection; the error text goes inside "ses çözücüsü kurulamadı: {}".
    std::function<tl::expected<std::unique_ptr<tessaline::AudioRenderer>, std::string>()>
        new_audio_decoder = [] {
            return tl::expected<std::unique_ptr<tessaline::AudioRenderer>, std::string>(
                tl::unexpect, std::string(kNoAudioDecoderText));
        };
    // True when FFmpeg has an HEVC decoder.
    std::function<bool()> hevc_decoder_available = [] { return false; };
    // Drops the picture the latest-frame slot holds without advancing its published count.
    std::function<void()> clear_latest_frame = [] {};

    // --- presenter (presenter, fullscreen hold) ---
    // Called once by init_stream_manager.
    std::function<void(PresenterStart)> start_presenter = [](PresenterStart) {};
    std::function<bool()> fullscreen_wanted = [] { return false; };
    std::function<void()> release_fullscreen_hold = [] {};

    // --- presenter (input capture, rumble, host cursor channel) ---
    std::function<void(const RumbleRequest&)> queue_rumble = [](const RumbleRequest&) {};
    std::function<void(bool visible)> set_host_cursor_visible = [](bool) {};
    // Sets the remembered host pointer position to unknown.
    std::function<void()> forget_host_pointer_position = [] {};
    // Starts thread pelsar-host-cursor for `host`; it runs while host_cursor_generation()
    // holds `generation`.
    std::function<ThreadStart(const std::string& host, std::uint64_t generation)>
        start_host_cursor_thread = [](const std::string&, std::uint64_t) { return ThreadStart(); };

    // --- transfer (side channel) ---
    std::function<void()> transfer_reset = [] {};
    // Starts thread pelsar-transfer for `host`; it runs while transfer_generation() holds
    // `generation`.
    std::function<ThreadStart(const std::string& host, std::uint64_t generation)>
        start_transfer_thread = [](const std::string&, std::uint64_t) { return ThreadStart(); };

    // --- link ---
    // True when the link serving `host` recorded, at or after `since`, that the machine could not
    // reach its streaming software.
    std::function<bool(const std::string& host, std::chrono::steady_clock::time_point since)>
        target_failed_since =
            [](const std::string&, std::chrono::steady_clock::time_point) { return false; };
};

}  // namespace pelsar::stream
