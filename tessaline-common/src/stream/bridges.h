// The process-wide slots that hold the application objects of the running connection, and the
// three callback tables whose plain functions call into them.
#pragma once

#include <memory>
#include <string_view>

#include "tessaline/core.h"
#include "tessaline/stream.h"

namespace tessaline::bridge {

void install_connection_listener(std::shared_ptr<SessionEventHandler> handler,
                                 std::shared_ptr<ConnectionListener> listener);
void install_video_decoder(std::unique_ptr<VideoDecoder> decoder);
void install_audio_renderer(std::unique_ptr<AudioRenderer> renderer);
void clear_connection_listener();
void clear_video_decoder();
void clear_audio_renderer();
bool slots_empty();

// The 13-slot listener table; building it registers the log sink.
core::ListenerCallbacks listener_table();
// Reads the installed decoder's capabilities now.
core::DecoderCallbacks decoder_table();
core::AudioCallbacks audio_table();

std::uint32_t capability_word(const std::optional<DecoderCapabilities>& capabilities);
// Conversion of the core's decode unit; `now_us` is the core clock at conversion.
DecodeUnit convert_decode_unit(const core::DecodeUnit& unit, std::uint64_t now_us);

// One finished log line: cut, UTF-8 repaired, trailing line breaks removed, then delivered.
void log_line(const char* text);

}  // namespace tessaline::bridge
