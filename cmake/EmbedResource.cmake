# Turns a binary file into a C++ source that registers it as a resource
# built into the library (device/module_resource.cpp finds it by type and
# id).  Run as a script:
#   cmake -DINPUT=file.bin -DOUTPUT=out.cpp -DTYPE=FILES -DID=2003 -DSIZE=65536 -P EmbedResource.cmake
# SIZE, when given, is the exact size the file must have.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
if(DEFINED SIZE AND NOT size EQUAL SIZE)
  message(FATAL_ERROR "${INPUT} is ${size} bytes, not ${SIZE}")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the initializer into lines of 16 bytes so that compilers and diffs cope.
# (CMake's regular expressions know no {n}: spell the sixteen out.)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.
#include <cstddef>
#include <cstdint>

namespace vendlink {
struct BuiltinResource {
    const char *type;
    uint32_t id;
    const uint8_t *data;
    size_t size;
};
namespace {
const uint8_t kBytes[${size}] = {
${bytes}
};
const BuiltinResource kResource = {\"${TYPE}\", ${ID}, kBytes, sizeof kBytes};
}  // namespace
extern const BuiltinResource *const vendlink_builtin_resources[];
extern const size_t vendlink_builtin_resource_count;
const BuiltinResource *const vendlink_builtin_resources[] = {&kResource};
const size_t vendlink_builtin_resource_count = 1;
}  // namespace vendlink
")
