# Embedding the web UI: the build output of ui/ (or another dist folder) becomes a generated C++
# source holding the Brotli-compressed asset table and its script hashes.

# The generator runs on the build machine; it shares the hash rule with the program.
if(NOT TARGET pelsar_embed_assets_tool)
  add_executable(pelsar_embed_assets_tool
    ${PROJECT_SOURCE_DIR}/src/context/tools/embed_assets.cpp
    ${PROJECT_SOURCE_DIR}/src/context/security.cpp)
  target_include_directories(pelsar_embed_assets_tool PRIVATE ${PROJECT_SOURCE_DIR}/src/context/include)
  target_link_libraries(pelsar_embed_assets_tool PRIVATE PkgConfig::BROTLIENC PkgConfig::GLIB)
  if(PELSAR_FUZZ)
    # A build tool, not a fuzz target: keep libFuzzer's runtime out of it.
    target_compile_options(pelsar_embed_assets_tool PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endif()

# pelsar_embed_assets(OUTPUT file.cpp DIST folder FUNCTION ns::name [DEPENDS ...])
# Writes file.cpp defining `pelsar::context::AssetTable ns::name()`.
function(pelsar_embed_assets)
  cmake_parse_arguments(ARG "" "OUTPUT;DIST;FUNCTION" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE dist_files CONFIGURE_DEPENDS "${ARG_DIST}/*")
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}
    COMMAND pelsar_embed_assets_tool --dist ${ARG_DIST} --out ${ARG_OUTPUT} --function ${ARG_FUNCTION}
    DEPENDS pelsar_embed_assets_tool ${dist_files} ${ARG_DEPENDS}
    COMMENT "Embedding web UI assets from ${ARG_DIST}"
    VERBATIM)
endfunction()
