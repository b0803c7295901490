# The media sinks of a stream: the decoded-picture mailbox and the presenter waker, the audio
# playout pacing, and the video and audio decoders with the audio output.
pkg_check_modules(MEDIA_AV REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil libswresample)

pelsar_library(pelsar_stream_frames
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoded_frame.cpp ${CMAKE_CURRENT_LIST_DIR}/presenter_waker.cpp
  DEPS PkgConfig::MEDIA_AV
  PUBLIC_DEPS Threads::Threads)

pelsar_library(pelsar_stream_playout
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout.cpp)

if(TARGET pelsar_shell)
  pelsar_library(pelsar_stream_main_loop
    SOURCES ${PROJECT_SOURCE_DIR}/src/shell/main_loop_post.cpp
    DEPS PkgConfig::GLIB
    PUBLIC_DEPS pelsar_stream_frames pelsar_shell)
endif()

# The decoders feed the stream manager's metrics collector; the fuzz build, which has no stream
# manager, compiles the collector in.
pkg_check_modules(MEDIA_SDL2 REQUIRED IMPORTED_TARGET GLOBAL sdl2)
if(PELSAR_FUZZ)
  set(media_metrics ${CMAKE_CURRENT_LIST_DIR}/metrics.cpp)
  set(media_stream_deps pelsar_base tessaline_common)
else()
  set(media_metrics)
  set(media_stream_deps pelsar_stream)
endif()
pelsar_library(pelsar_stream_media
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video.cpp ${CMAKE_CURRENT_LIST_DIR}/audio.cpp
          ${CMAKE_CURRENT_LIST_DIR}/audio_output.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_resampler.cpp
          ${media_metrics}
  DEPS fmt::fmt PkgConfig::MEDIA_AV PkgConfig::MEDIA_SDL2
  PUBLIC_DEPS ${media_stream_deps} pelsar_stream_frames pelsar_stream_playout tl::expected)
