# Tests of the media sinks (src/media/).
pelsar_test(stream_media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/decoded_frame_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/presenter_waker_test.cpp
  DEPS pelsar_media PkgConfig::MEDIA_AV)

pelsar_test(stream_video_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_clips.cpp
  DEPS pelsar_media PkgConfig::MEDIA_AV)

pkg_check_modules(MEDIA_TEST_OPUS REQUIRED IMPORTED_TARGET opus)
pelsar_test(stream_audio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_test.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_measure.cpp
  DEPS pelsar_media PkgConfig::MEDIA_TEST_OPUS)

pelsar_test(stream_audio_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/audio_measure.cpp
          ${CMAKE_CURRENT_LIST_DIR}/video_clips.cpp
  DEPS pelsar_media tessaline_common fake_host PkgConfig::MEDIA_AV)
target_include_directories(stream_audio_session_test PRIVATE
  ${PROJECT_SOURCE_DIR}/tessaline-common/src ${PROJECT_SOURCE_DIR}/tessaline-core/src
  ${PROJECT_SOURCE_DIR}/tools/fake-host)

pelsar_test(stream_video_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/video_clips.cpp
  DEPS pelsar_media tessaline_common fake_host PkgConfig::MEDIA_AV)
target_include_directories(stream_video_session_test PRIVATE
  ${PROJECT_SOURCE_DIR}/tessaline-common/src ${PROJECT_SOURCE_DIR}/tessaline-core/src
  ${PROJECT_SOURCE_DIR}/tools/fake-host)

if(TARGET pelsar_shell)
  pelsar_embed_assets(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/media_page_assets.cpp
    DIST ${PROJECT_SOURCE_DIR}/tests/shell/fixtures/placeholder-dist
    FUNCTION pelsar::testing::media_page_assets)
  pelsar_test(stream_main_loop_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main_loop_post_test.cpp
            ${CMAKE_CURRENT_BINARY_DIR}/media_page_assets.cpp
    DEPS pelsar_shell pelsar_media pelsar_context pelsar_test_xsession
    LABELS gui)
endif()
