# Tests of the media sinks (src/stream/media.cmake).
pelsar_test(stream_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/decoded_frame_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/presenter_waker_test.cpp
  DEPS pelsar_stream_frames pelsar_stream_playout PkgConfig::MEDIA_AV)

pelsar_test(stream_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_clips.cpp
  DEPS pelsar_stream_media PkgConfig::MEDIA_AV)
