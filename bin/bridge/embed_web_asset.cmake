# Turns one web asset into a C++ source holding its bytes.
# Inputs: IN (asset file), OUT (generated .cpp), SYM (symbol of the byte record).
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(body "// Generated from ${IN}; do not edit.
#include <veltranquist_bridge/web_assets.hpp>

namespace veltranquist_bridge::web_assets::embedded {
namespace {
// One extra zero byte keeps the array non-empty for an empty asset.
const unsigned char data[] = {${bytes}0};
}  // namespace
extern constinit const Bytes ${SYM};
constinit const Bytes ${SYM}{data, ${size}};
}  // namespace veltranquist_bridge::web_assets::embedded
")
file(WRITE "${OUT}" "${body}")
