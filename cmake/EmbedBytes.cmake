# cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=ns::name -P EmbedBytes.cmake
# Writes file.cpp defining `std::string_view ns::name()` that holds the bytes of `file`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns "${CMAKE_MATCH_1}")
set(name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\n\nnamespace ${ns} {\nnamespace {\nconstexpr char kBytes[] = {${bytes}};\n}\nstd::string_view ${name}() {\n    return {kBytes, sizeof kBytes};\n}\n}  // namespace ${ns}\n")
