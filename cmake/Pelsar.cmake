# Warning set, sanitizers and the helpers every module uses to declare its targets.

# Source locations in panics and logs are relative to the tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

set(PELSAR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)

if(PELSAR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # WebKit's JavaScriptCore would otherwise call the executables' instrumented copies of inline
  # library code (shared_ptr's release), whose vptr check cannot see its hidden type information.
  add_compile_options(-fvisibility-inlines-hidden)
endif()

if(PELSAR_FUZZ)
  # Libraries get coverage instrumentation; only the fuzz executables link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# pelsar_library(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
function(pelsar_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # A room's include/ folder holds its interface; the rest of its folder stays private to it.
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PELSAR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# pelsar_test(NAME SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK NAME] [INTERNALS room ...]):
# one GoogleTest program, its cases listed in ctest; cases that share a lock name never run at the
# same time. INTERNALS lets the test include the private headers of the rooms of src/ it names.
function(pelsar_test name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;DEPS;LABELS;INTERNALS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PELSAR_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  foreach(room ${ARG_INTERNALS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/${room})
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELSAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELSAR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(properties LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# pelsar_fuzzer(NAME SOURCES ... DEPS ... [INTERNALS room ...]): a libFuzzer target; its seeds are
# tests/fuzz/corpus/NAME.
function(pelsar_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;INTERNALS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  foreach(room ${ARG_INTERNALS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/${room})
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY PELSAR_FUZZERS ${name})
endfunction()

include(GoogleTest OPTIONAL)
