# Turns one file into a C++ source holding its bytes as an EmbeddedFile constant.
# Usage: cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed_file.cmake
# A missing INPUT stops the build: a program without its page would serve an empty one.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${INPUT}" OR IS_DIRECTORY "${INPUT}")
  message(FATAL_ERROR "The file to embed is missing: ${INPUT}")
endif()
file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
# 32 bytes per source line, each byte as a \xHH escape inside a string literal (much lighter for
# the compiler than a braced list of numbers).
string(REPEAT "[0-9a-f]" 64 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\"\n    \"" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" lines "${lines}")
get_filename_component(name "${INPUT}" NAME)

set(text "// Generated at build time from ${name}; edits are overwritten.
#include \"ui/embedded.hpp\"

namespace tarvellon::embedded {
namespace {
// One extra byte: the literal's terminating zero, never part of the file.
constexpr unsigned char kBytes[${size} + 1] =
    \"${lines}\";
}  // namespace

const EmbeddedFile ${SYMBOL}{kBytes, ${size}};

}  // namespace tarvellon::embedded
")
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
